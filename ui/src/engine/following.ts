// Read-only following of sessions another program writes: the shown and the
// recent tabs of such sessions read their file's new entries (on a watch
// event and every few seconds) and ask the control engine who holds it.

import { call, type SessionTail } from "../platform/commands";
import { errorText, IpcChannel } from "../platform/bridge";
import { finishRows } from "../conversation/step";
import { replayHistory } from "../conversation/history";
import type { AgentMessage } from "../rpc/messages";
import type { UiLogger } from "../log/logger";
import type { AppStore } from "../state/store";
import { dirName, samePath } from "../state/tab";
import type { ControlEngine } from "./control";
import { KEEP_RECENT } from "./sweep";

export const FOLLOW_INTERVAL_MS = 3000;

interface Follow {
  file: string;
  offset: number;
  messages: AgentMessage[];
  timer: ReturnType<typeof setInterval> | undefined;
  watchId: Promise<string | undefined> | undefined;
  /** The watch's channel, let go when the following stops. */
  channel: IpcChannel<{ kind: string; paths: string[] }> | undefined;
  busy: boolean;
  /** The whole history was read once. */
  primed: boolean;
}

export interface FollowingDeps {
  store: AppStore;
  control: ControlEngine;
  log: UiLogger;
  now: () => number;
  /** The tab has an engine or one is starting: it needs no following. */
  attached: (tabId: string) => boolean;
  /** Tabs in order of most recent activation. */
  recent: () => readonly string[];
}

export class SessionFollowing {
  private readonly follows = new Map<string, Follow>();

  constructor(private readonly deps: FollowingDeps) {}

  has(tabId: string): boolean {
    return this.follows.has(tabId);
  }

  private shouldFollow(tabId: string): boolean {
    const store = this.deps.store;
    const t = store.tab(tabId)?.state.peek();
    if (!t?.sessionFile || this.deps.attached(tabId) || t.historyLoading) return false;
    const listed = store.sessions.peek().find((s) => s.path === t.sessionFile);
    const outside = t.readOnly || (listed !== undefined && listed.source !== "app");
    if (!outside) return false;
    return store.activeId.peek() === tabId || this.deps.recent().slice(0, KEEP_RECENT).includes(tabId);
  }

  /** Starts and stops following as tabs become shown, recent or attached. */
  update(): void {
    for (const tab of this.deps.store.tabs.peek()) {
      const want = this.shouldFollow(tab.id);
      if (want && !this.follows.has(tab.id)) this.start(tab.id);
      else if (!want && this.follows.has(tab.id)) this.stop(tab.id);
    }
  }

  private start(tabId: string): void {
    const { store, log } = this.deps;
    const file = store.tab(tabId)?.state.peek().sessionFile;
    if (!file) return;
    const f: Follow = { file, offset: 0, messages: [], timer: undefined, watchId: undefined, channel: undefined, busy: false, primed: false };
    this.follows.set(tabId, f);
    store.updateTab(tabId, (t) => ({ ...t, external: t.external ?? { held: t.readOnly, turnOpen: false, where: "terminal" } }));
    log.info("conv", "conv.follow.start", { tab: tabId });
    void this.round([tabId]);
    f.timer = setInterval(() => void this.round([tabId]), FOLLOW_INTERVAL_MS);
    f.watchId = (async () => {
      try {
        const channel = (f.channel = new IpcChannel<{ kind: string; paths: string[] }>((batch) => {
          if (batch.paths.some((p) => p === file) && this.follows.get(tabId) === f) void this.round([tabId]);
        }));
        const { watchId } = await call("fs_watch", { root: dirName(file), recursive: false, onEvent: channel });
        if (this.follows.get(tabId) !== f) {
          call("fs_unwatch", { watchId }).catch(() => {});
          return undefined;
        }
        return watchId;
      } catch (err) {
        f.channel?.close();
        log.warn("conv", "conv.follow.start.failed", { tab: tabId, error: errorText(err) });
        return undefined;
      }
    })();
  }

  stop(tabId: string): void {
    const f = this.follows.get(tabId);
    if (!f) return;
    this.follows.delete(tabId);
    if (f.timer !== undefined) clearInterval(f.timer);
    f.channel?.close();
    void f.watchId?.then((id) => {
      f.channel?.close();
      if (id) call("fs_unwatch", { watchId: id }).catch(() => {});
    });
  }

  /** Stops following every tab (page teardown, tests). */
  stopAll(): void {
    for (const id of [...this.follows.keys()]) this.stop(id);
  }

  /** Reads new entries of the followed files, then asks who holds them. */
  private async round(tabIds: string[]): Promise<void> {
    const { store, log } = this.deps;
    const read: string[] = [];
    for (const tabId of tabIds) {
      const f = this.follows.get(tabId);
      if (!f || f.busy) continue;
      f.busy = true;
      try {
        const tail: SessionTail = f.primed ? await call("session_tail", { path: f.file, offset: f.offset }) : { ...(await call("session_transcript", { path: f.file })), reset: true };
        if (this.follows.get(tabId) !== f) continue;
        read.push(tabId);
        const grew = tail.reset || tail.messages.length > 0;
        f.primed = true;
        f.messages = tail.reset ? (tail.messages as AgentMessage[]) : [...f.messages, ...(tail.messages as AgentMessage[])];
        f.offset = tail.offset;
        if (grew || f.offset === 0) {
          const replay = replayHistory(f.messages, { settled: false, sessionFile: f.file });
          const now = this.deps.now();
          store.updateTab(tabId, (t) => ({
            ...t,
            items: replay.rows,
            subagents: replay.subagents,
            external: { ...(t.external ?? { held: t.readOnly, where: "terminal" }), turnOpen: replay.turnOpen ?? false, ...(grew ? { lastWriteAt: now } : {}) },
          }));
        }
      } catch (err) {
        log.warn("conv", "conv.follow.read.failed", { tab: tabId, error: errorText(err) });
      } finally {
        f.busy = false;
      }
    }
    if (read.length) await this.checkLeases();
  }

  private async checkLeases(): Promise<void> {
    const store = this.deps.store;
    const byFile = new Map<string, string>();
    for (const [tabId, f] of this.follows) byFile.set(f.file, tabId);
    if (byFile.size === 0) return;
    let reply: { held: string[]; unknown?: string[] };
    try {
      reply = await this.deps.control.request("get_session_lease", { sessionFiles: [...byFile.keys()] });
    } catch {
      return;
    }
    const held = reply.held ?? [];
    const unknown = reply.unknown ?? [];
    for (const [file, tabId] of byFile) {
      if (unknown.some((p) => samePath(p, file))) continue;
      const isHeld = held.some((p) => samePath(p, file));
      const now = this.deps.now();
      store.updateTab(tabId, (t) => {
        const external = { ...(t.external ?? { turnOpen: false, where: "terminal" as const }), held: isHeld };
        if (isHeld) return { ...t, external, readOnly: true };
        if (!t.readOnly) return { ...t, external };
        // No longer held: the calls it left open will not finish here.
        return { ...t, external: { ...external, turnOpen: false }, readOnly: false, items: finishRows(t.items, now) };
      });
    }
  }
}
