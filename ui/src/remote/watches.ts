// What phones follow and the pushes that keep them current: the tab list and
// settings to every phone, the rows of a watched tab to the phones watching
// it, a watched sub-agent's rows to its one phone. Runs only while a phone
// session is live; every decision is made on the page's one thread.

import { effect, untracked } from "@preact/signals";
import type { Row, SubagentRecord } from "../conversation/types";
import { errorText } from "../platform/errors";
import type { RemoteHost } from "./host";
import type { ConversationTab } from "../state/tab";
import { subagentRows as replayedRows } from "../engine/subagent-transcripts";
import { pendingView, rowItem, tabRowItem, type PhonePayload } from "./views";

export const GENERAL_DELAY_MS = 150;
export const TAB_INTERVAL_MS = 100;
export const SUBAGENT_INTERVAL_MS = 250;
export const SUBAGENT_POLL_MS = 2000;

export type Emit = (session: number | null, event: string, data: unknown) => Promise<unknown>;

export interface WatchDeps {
  app: RemoteHost;
  emit: Emit;
  /** The tab list and settings as phones get them, and the sent files now visible. */
  tabsValue(): PhonePayload;
  settingsValue(): PhonePayload;
  now?: () => number;
}

interface TabPushes {
  rows: Map<string, string>;
  pending: string;
  lastPush: number;
  timer?: ReturnType<typeof setTimeout>;
}

interface SubagentWatch {
  tabId: string;
  subagentId: string;
  sent: Map<string, string>;
  lastPush: number;
  timer?: ReturnType<typeof setTimeout>;
  poll?: ReturnType<typeof setInterval>;
  stop?: () => void;
}

const LIVE = new Set(["pending", "started", "running"]);

export class PhoneWatches {
  private running = false;
  private sessions = new Set<number>();
  private readonly tabOf = new Map<number, string>();
  private readonly tabPushes = new Map<string, TabPushes>();
  private readonly subagents = new Map<number, SubagentWatch>();
  private lastTabs = "";
  private lastSettings = "";
  private knownFiles = new Set<string>();
  private generalTimer: ReturnType<typeof setTimeout> | undefined;
  private stopEffect: (() => void) | undefined;
  private readonly now: () => number;

  constructor(private readonly deps: WatchDeps) {
    this.now = deps.now ?? (() => Date.now());
  }

  get live(): boolean {
    return this.running;
  }

  // ---- sessions and watches ----

  /** The live phone sessions changed: watches of sessions that left go; none left stops everything. */
  setSessions(list: readonly number[]): void {
    this.sessions = new Set(list);
    if (list.length === 0) {
      this.stop();
      return;
    }
    this.start();
    for (const s of [...this.tabOf.keys()]) if (!this.sessions.has(s)) this.watchTab(s, null);
    for (const s of [...this.subagents.keys()]) if (!this.sessions.has(s)) this.watchSubagent(s, null);
  }

  /** One watched tab per session; null stops watching. */
  watchTab(session: number, tabId: string | null): void {
    const before = this.tabOf.get(session);
    if (tabId === null) this.tabOf.delete(session);
    else {
      this.start();
      this.tabOf.set(session, tabId);
      if (!this.tabPushes.has(tabId)) {
        // The answer of conversation.get holds the rows as they are now.
        const state = this.deps.app.store.tab(tabId)?.state.peek();
        const rows = new Map<string, string>();
        if (state) for (const r of state.items) rows.set(r.id, tabRowItem(state, r).text);
        this.tabPushes.set(tabId, { rows, pending: state ? pendingText(state) : "[]", lastPush: -Infinity });
      }
    }
    if (before !== undefined && before !== tabId && ![...this.tabOf.values()].includes(before)) {
      const p = this.tabPushes.get(before);
      if (p?.timer !== undefined) clearTimeout(p.timer);
      this.tabPushes.delete(before);
    }
  }

  /** One watched sub-agent per session; null stops watching. */
  watchSubagent(session: number, target: { tabId: string; subagentId: string } | null): void {
    const old = this.subagents.get(session);
    if (old && target && old.tabId === target.tabId && old.subagentId === target.subagentId) return;
    if (old) this.endSubagent(old);
    this.subagents.delete(session);
    if (!target) return;
    this.start();
    const w: SubagentWatch = { ...target, sent: new Map(), lastPush: -Infinity };
    for (const r of this.rowsNow(target.tabId, target.subagentId)) w.sent.set(r.id, rowItem(r, false).text);
    this.subagents.set(session, w);
    const transcripts = this.deps.app.conversations.subagentTranscripts;
    let first = true;
    w.stop = effect(() => {
      void transcripts.of(target.tabId, target.subagentId).value;
      void this.deps.app.store.tab(target.tabId)?.state.value;
      if (first) {
        first = false;
        return;
      }
      untracked(() => this.armSubagent(session, w));
    });
    w.poll = setInterval(() => this.pollSubagent(w), SUBAGENT_POLL_MS);
  }

  /** Rows of a sub-agent, read from the agent (or its session file) first. */
  async subagentRows(tabId: string, subagentId: string): Promise<{ rows: Row[]; error?: string }> {
    const transcripts = this.deps.app.conversations.subagentTranscripts;
    await transcripts.read(tabId, this.record(tabId, subagentId));
    const t = transcripts.of(tabId, subagentId).peek();
    const rows = this.rowsNow(tabId, subagentId);
    return t.error !== undefined ? { rows, error: t.error } : { rows };
  }

  /** Shared files were cleared or removed on the desktop. */
  filesChanged(): void {
    if (this.running) this.send(null, "files.changed", {});
  }

  dispose(): void {
    this.stop();
  }

  // ---- the hub ----

  private start(): void {
    if (this.running) return;
    this.running = true;
    this.lastTabs = JSON.stringify(this.deps.tabsValue());
    this.lastSettings = JSON.stringify(this.deps.settingsValue());
    this.knownFiles = new Set(this.visibleFiles());
    const store = this.deps.app.store;
    const terminals = this.deps.app.terminals;
    let first = true;
    let states = new Map<string, ConversationTab>();
    this.stopEffect = effect(() => {
      const now = new Map<string, ConversationTab>();
      for (const t of store.tabs.value) {
        now.set(t.id, t.state.value);
        void terminals.entries(t.id).value;
      }
      void store.sessions.value;
      void store.activeId.value;
      void store.prefs.value;
      const before = states;
      states = now;
      if (first) {
        first = false;
        return;
      }
      untracked(() => {
        this.armGeneral();
        for (const [id, state] of now) if (before.get(id) !== state) this.armTab(id);
      });
    });
  }

  private stop(): void {
    if (this.generalTimer !== undefined) clearTimeout(this.generalTimer);
    this.generalTimer = undefined;
    this.stopEffect?.();
    this.stopEffect = undefined;
    for (const p of this.tabPushes.values()) if (p.timer !== undefined) clearTimeout(p.timer);
    this.tabPushes.clear();
    this.tabOf.clear();
    for (const w of this.subagents.values()) this.endSubagent(w);
    this.subagents.clear();
    this.running = false;
  }

  private armGeneral(): void {
    if (this.generalTimer !== undefined) return;
    this.generalTimer = setTimeout(() => {
      this.generalTimer = undefined;
      this.pushGeneral();
    }, GENERAL_DELAY_MS);
  }

  private pushGeneral(): void {
    const tabs = this.deps.tabsValue();
    const tabsText = JSON.stringify(tabs);
    if (tabsText !== this.lastTabs) {
      this.lastTabs = tabsText;
      this.send(null, "tabs.changed", tabs);
    }
    const settings = this.deps.settingsValue();
    const settingsText = JSON.stringify(settings);
    if (settingsText !== this.lastSettings) {
      this.lastSettings = settingsText;
      this.send(null, "settings.changed", { settings });
    }
    let fresh = false;
    for (const id of this.visibleFiles()) {
      if (this.knownFiles.has(id)) continue;
      this.knownFiles.add(id);
      fresh = true;
    }
    if (fresh) this.send(null, "files.changed", {});
  }

  private visibleFiles(): string[] {
    const tabs = this.deps.tabsValue().tabs as PhonePayload[];
    return tabs.map((t) => (t.sentFile as PhonePayload | undefined)?.id).filter((id): id is string => typeof id === "string");
  }

  private armTab(tabId: string): void {
    const p = this.tabPushes.get(tabId);
    if (!p || p.timer !== undefined) return;
    const wait = Math.max(0, p.lastPush + TAB_INTERVAL_MS - this.now());
    p.timer = setTimeout(() => {
      p.timer = undefined;
      this.pushTab(tabId, p);
    }, wait);
  }

  private pushTab(tabId: string, p: TabPushes): void {
    const state = this.deps.app.store.tab(tabId)?.state.peek();
    if (!state) return;
    const rows = new Map<string, string>();
    const items: PhonePayload[] = [];
    for (const r of state.items) {
      // A tool row's text holds its sub-agents, so a change of them shows here too.
      const item = tabRowItem(state, r);
      rows.set(r.id, item.text);
      if (p.rows.get(r.id) !== item.text) items.push(item.item);
    }
    const removed = [...p.rows.keys()].filter((id) => !rows.has(id));
    const pending = pendingText(state);
    p.rows = rows;
    if (items.length === 0 && removed.length === 0 && pending === p.pending) return;
    p.pending = pending;
    p.lastPush = this.now();
    const data: PhonePayload = { tab: tabId, items };
    if (removed.length > 0) data.removed = removed;
    data.pending = state.pending.map(pendingView);
    for (const [session, watched] of this.tabOf) if (watched === tabId) this.send(session, "conversation.items", data);
  }

  // ---- sub-agents ----

  private record(tabId: string, subagentId: string): SubagentRecord {
    return this.deps.app.store.tab(tabId)?.state.peek().subagents[subagentId] ?? { id: subagentId, agent: "", status: "running" };
  }

  private rowsNow(tabId: string, subagentId: string): Row[] {
    const state = this.deps.app.store.tab(tabId)?.state.peek();
    const transcript = this.deps.app.conversations.subagentTranscripts.of(tabId, subagentId).peek();
    return replayedRows(this.record(tabId, subagentId), transcript.messages, state?.subagentStreams[subagentId]);
  }

  private armSubagent(session: number, w: SubagentWatch): void {
    if (w.timer !== undefined || this.subagents.get(session) !== w) return;
    const wait = Math.max(0, w.lastPush + SUBAGENT_INTERVAL_MS - this.now());
    w.timer = setTimeout(() => {
      w.timer = undefined;
      this.pushSubagent(session, w);
    }, wait);
  }

  private pushSubagent(session: number, w: SubagentWatch): void {
    if (this.subagents.get(session) !== w) return;
    const rows = this.rowsNow(w.tabId, w.subagentId);
    const sent = new Map<string, string>();
    const items: PhonePayload[] = [];
    for (const r of rows) {
      const item = rowItem(r, false);
      sent.set(r.id, item.text);
      if (w.sent.get(r.id) !== item.text) items.push(item.item);
    }
    const removed = [...w.sent.keys()].filter((id) => !sent.has(id));
    w.sent = sent;
    if (items.length === 0 && removed.length === 0) return;
    w.lastPush = this.now();
    const data: PhonePayload = { tab: w.tabId, id: w.subagentId, items };
    if (removed.length > 0) data.removed = removed;
    this.send(session, "subagent.items", data);
  }

  private pollSubagent(w: SubagentWatch): void {
    const record = this.record(w.tabId, w.subagentId);
    const stream = this.deps.app.store.tab(w.tabId)?.state.peek().subagentStreams[w.subagentId];
    const streamed = stream !== undefined && stream.items.length > 0 && this.now() - stream.lastFrameAt < SUBAGENT_POLL_MS;
    if (!LIVE.has(record.status) || streamed) return;
    void this.deps.app.conversations.subagentTranscripts.read(w.tabId, record).catch(() => {});
  }

  private endSubagent(w: SubagentWatch): void {
    if (w.timer !== undefined) clearTimeout(w.timer);
    if (w.poll !== undefined) clearInterval(w.poll);
    w.stop?.();
  }

  private send(session: number | null, event: string, data: unknown): void {
    this.deps.emit(session, event, data).catch((err: unknown) => this.deps.app.log.warn("remote", "remote.emit.failed", { event, error: errorText(err) }));
  }
}

function pendingText(state: ConversationTab): string {
  return JSON.stringify(state.pending.map(pendingView));
}
