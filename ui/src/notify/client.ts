// The main window's side of notifications: it turns tab changes into items,
// sends them to the banner window or the desktop, and carries out what the
// user does with them there (open, buttons, replies, answers, dictation).

import { effect } from "@preact/signals";
import type { Conversations } from "../engine/conversations";
import type { DialogAnswer } from "../rpc/dialogs";
import type { Frame } from "../rpc/messages";
import { call, type Json, type NotificationItem } from "../platform/commands";
import { onEvent, type EventCatalogue, type EventName } from "../platform/events";
import { errorText, type UnlistenFn } from "../platform/bridge";
import { windowCommand } from "../platform/window";
import { uiLog, type UiLogger } from "../log/logger";
import { prefValue } from "../state/prefs";
import type { AppStore } from "../state/store";
import type { ConversationTab } from "../state/tab";
import { sameTarget, type DictationEngine, type DictationTarget } from "../voice/dictation";
import { doneItem, errorItem, followedDoneItem, ItemIds, nativeArgs, questionItem, subagentItem, type NotifyItem, type TurnUsage } from "./items";
import { route } from "./routing";
import { currentTheme } from "./theme";
import { NOTIFY_TEXTS as T } from "./texts";

/** The native commands and events the client uses (doubles in the tests). */
export interface NotifyPort {
  caps(): Promise<{ banner: boolean }>;
  push(item: NotifyItem, theme: Json, monitor: string): Promise<unknown>;
  native(item: NotifyItem, title: string, body: string, buttons: [string, string][]): Promise<unknown>;
  dismiss(id: string): Promise<unknown>;
  feedback(payload: Json): Promise<unknown>;
  listen<K extends "notify-open" | "notify-action" | "notify-command">(name: K, handler: (payload: EventCatalogue[K]) => void): Promise<UnlistenFn>;
}

const asItem = (item: NotifyItem) => item as unknown as NotificationItem;

export const platformNotifyPort: NotifyPort = {
  caps: () => call("notify_caps"),
  push: (item, theme, monitor) => call("notify_push", { item: asItem(item), theme, monitor }),
  native: (item, title, body, buttons) => call("notify_native", { item: asItem(item), title, body, buttons }),
  dismiss: (id) => call("notify_dismiss", { id }),
  feedback: (payload) => call("notify_feedback", { payload }),
  listen: (name, handler) => onEvent(name as EventName, handler as (p: unknown) => void),
};

export interface NotifyDeps {
  store: AppStore;
  conversations: Pick<Conversations, "activate" | "send" | "answer" | "request" | "onFrames">;
  dictation?: Pick<DictationEngine, "start" | "stop" | "cancel" | "onText" | "onPhase"> & { target?: DictationEngine["target"] };
  port?: NotifyPort;
  log?: UiLogger;
  now?: () => number;
  /** The main window is visible and has the keyboard focus. */
  focused?: () => boolean;
  theme?: () => Json;
  focusMain?: () => Promise<void>;
  openModelPicker?: (tabId: string) => void;
}

const BUSY_SUBAGENT = new Set(["pending", "started", "running"]);
const ENDED_SUBAGENT = new Set(["completed", "failed"]);

function pageFocused(): boolean {
  if (typeof document === "undefined") return false;
  return document.visibilityState === "visible" && document.hasFocus();
}

async function focusMainWindow(): Promise<void> {
  for (const c of ["unminimize", "show", "set_focus"] as const) await windowCommand(c).catch(() => {});
}

/** The answer a banner command carries, in the shape the question takes. */
function answerOf(response: unknown): DialogAnswer | undefined {
  if (!response || typeof response !== "object") return undefined;
  const r = response as Record<string, unknown>;
  if (typeof r.value === "string") return { value: r.value };
  if (typeof r.confirmed === "boolean") return { confirmed: r.confirmed };
  if (r.cancelled === true) return { cancelled: true };
  if (Array.isArray(r.answers)) return { answers: r.answers as Extract<DialogAnswer, { answers: unknown }>["answers"] };
  return undefined;
}

/** The answer a button id stands for ("confirm:yes", "confirm:no", "value:<option>"). */
export function answerOfAction(action: string): DialogAnswer | undefined {
  if (action === "confirm:yes") return { confirmed: true };
  if (action === "confirm:no") return { confirmed: false };
  if (action.startsWith("value:")) return { value: action.slice("value:".length) };
  return undefined;
}

export class NotifyClient {
  private readonly store: AppStore;
  private readonly port: NotifyPort;
  private readonly log: UiLogger;
  private readonly now: () => number;
  private readonly ids = new ItemIds();
  private bannerWindow = true;
  private readonly usage = new Map<string, TurnUsage>();
  /** Tabs whose current turn failed: its end is told by the error item, not as a finished task. */
  private readonly failedTurns = new Set<string>();
  private readonly watched = new Map<string, { dispose: () => void; last: ConversationTab }>();
  /** Keys of question items sent, by tab: they are dismissed when the question leaves. */
  private readonly asked = new Map<string, Set<string>>();
  private readonly disposers: (() => void)[] = [];
  private started = false;

  constructor(private readonly deps: NotifyDeps) {
    this.store = deps.store;
    this.port = deps.port ?? platformNotifyPort;
    this.log = deps.log ?? uiLog;
    this.now = deps.now ?? (() => Date.now());
  }

  /** Asks whether the banner window exists, then follows the tabs and the forwarded events. */
  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    try {
      this.bannerWindow = (await this.port.caps()).banner !== false;
    } catch (err) {
      this.log.warn("notify", "notify.caps.failed", { error: errorText(err) });
    }
    this.disposers.push(this.deps.conversations.onFrames((tabId, frames, before, after) => this.frames(tabId, frames, before, after)));
    this.disposers.push(effect(() => this.syncTabs(this.store.tabs.value.map((t) => t.id))));
    this.listen("notify-open", (item) => void this.open(item as unknown as NotifyItem));
    this.listen("notify-action", (p) => void this.action(p.item as unknown as NotifyItem, p.action));
    this.listen("notify-command", (p) => {
      const c = p as { command?: unknown; item?: unknown };
      void this.command(c.command as Record<string, unknown>, c.item as NotifyItem);
    });
    if (this.deps.dictation) {
      this.disposers.push(
        this.deps.dictation.onText((t) => {
          if (t.target.kind === "banner") this.feedback({ type: "dictation", id: t.target.id, op: t.final ? "final" : "partial", text: t.text });
        }),
        this.deps.dictation.onPhase((p) => {
          if (p.target.kind !== "banner") return;
          const payload: Record<string, Json> = { type: "dictation-phase", id: p.target.id, phase: p.phase };
          if (p.message) payload.message = p.message;
          this.feedback(payload);
        }),
      );
    }
  }

  dispose(): void {
    for (const d of this.disposers.splice(0)) d();
    for (const w of this.watched.values()) w.dispose();
    this.watched.clear();
  }

  private listen<K extends "notify-open" | "notify-action" | "notify-command">(name: K, handler: (payload: EventCatalogue[K]) => void): void {
    this.port.listen(name, handler).then(
      (off) => this.disposers.push(off),
      (err: unknown) => this.log.warn("notify", "notify.listen.failed", { event: name, error: errorText(err) }),
    );
  }

  // ---- items from the tabs ----

  private base() {
    const now = this.now();
    return { id: this.ids.next(now), at: now, seconds: prefValue.notifySeconds(this.store.prefs.peek()) };
  }

  private frames(tabId: string, frames: readonly Frame[], before: ConversationTab, after: ConversationTab): void {
    let started = before.turnStarted;
    let settled = false;
    let failure: string | undefined;
    let failed = false;
    for (const f of frames) {
      if (f.type === "agent_start") {
        started = true;
        this.usage.set(tabId, { tokens: 0, cost: 0, seen: false });
        this.failedTurns.delete(tabId);
      } else if (f.type === "message_end") addUsage(this.usage, tabId, f);
      else if (f.type === "session_settled") {
        if (started) settled = true;
        started = false;
      } else if (f.type === "prompt_result" && f.status === "error") {
        failed = true;
        this.failedTurns.add(tabId);
        const err = f.error as { message?: unknown } | undefined;
        failure = typeof err?.message === "string" && err.message ? err.message : undefined;
      }
    }
    if (failed) this.post(errorItem(this.base(), after, failure));
    if (!settled) return;
    const turnFailed = this.failedTurns.delete(tabId);
    if (!turnFailed && !after.pending.some((p) => !p.answered)) this.post(doneItem(this.base(), after, this.usage.get(tabId), this.now()));
    this.usage.delete(tabId);
  }

  private syncTabs(ids: string[]): void {
    const present = new Set(ids);
    for (const [id, w] of [...this.watched]) {
      if (present.has(id)) continue;
      w.dispose();
      this.watched.delete(id);
      this.usage.delete(id);
      this.failedTurns.delete(id);
      // A tab that closes with questions pending takes their items along.
      for (const key of this.asked.get(id) ?? []) this.dismiss(key);
      this.asked.delete(id);
    }
    for (const id of ids) {
      if (this.watched.has(id)) continue;
      const model = this.store.tab(id);
      if (!model) continue;
      const entry = { dispose: () => {}, last: model.state.peek() };
      this.watched.set(id, entry);
      entry.dispose = effect(() => {
        const next = model.state.value;
        const prev = entry.last;
        entry.last = next;
        if (prev !== next) this.tabChanged(prev, next);
      });
    }
  }

  private tabChanged(prev: ConversationTab, next: ConversationTab): void {
    const tabId = next.id;
    const prevIds = new Set(prev.pending.map((p) => p.id));
    const nextIds = new Set(next.pending.map((p) => p.id));
    const keepAsks = prefValue.notify(this.store.prefs.peek()).keepAsks !== false;
    for (const q of next.pending) {
      if (prevIds.has(q.id) || q.answered) continue;
      const item = questionItem(this.base(), next, q, keepAsks);
      if (this.post(item)) {
        const keys = this.asked.get(tabId) ?? new Set<string>();
        keys.add(item.key);
        this.asked.set(tabId, keys);
      }
    }
    for (const id of prevIds) {
      if (nextIds.has(id)) continue;
      const key = `${tabId}:${id}`;
      const keys = this.asked.get(tabId);
      if (keys?.delete(key)) this.dismiss(key);
    }
    for (const [id, s] of Object.entries(next.subagents)) {
      const was = prev.subagents[id]?.status;
      if (was !== undefined && BUSY_SUBAGENT.has(was) && ENDED_SUBAGENT.has(s.status)) this.post(subagentItem(this.base(), next, s));
    }
    if (prev.external?.turnOpen === true && next.external && next.external.turnOpen === false) {
      const listed = next.sessionFile ? this.store.sessions.peek().find((s) => s.path === next.sessionFile) : undefined;
      this.post(followedDoneItem(this.base(), next, listed?.source === "windows"));
    }
  }

  /** Sends an item where the preferences say; false when it goes nowhere. */
  post(item: NotifyItem): boolean {
    const prefs = prefValue.notify(this.store.prefs.peek());
    const focused = (this.deps.focused ?? pageFocused)();
    const where = route(item, prefs, { focused, activeId: this.store.activeId.peek(), bannerWindow: this.bannerWindow });
    if (!where.banner && !where.native) return false;
    if (where.banner) {
      const theme = this.deps.theme ? this.deps.theme() : (currentTheme(this.store.prefs.peek().fx?.reduceMotion) as unknown as Json);
      this.port.push(item, theme, prefs.monitor ?? "app").catch((err: unknown) => this.log.warn("notify", "notify.banner.failed", { error: errorText(err) }));
    }
    if (where.native) {
      const a = nativeArgs(item);
      this.port.native(item, a.title, a.body, a.buttons).catch((err: unknown) => this.log.warn("notify", "notify.native.failed", { error: errorText(err) }));
    }
    this.log.info("notify", "notify.shown", { kind: item.kind, banner: where.banner, native: where.native });
    return true;
  }

  private dismiss(key: string): void {
    this.port.dismiss(key).catch(() => {});
  }

  private feedback(payload: Json): void {
    this.port.feedback(payload).catch((err: unknown) => this.log.warn("notify", "notify.feedback.failed", { error: errorText(err) }));
  }

  // ---- what the user did in the banner or the desktop notification ----

  async open(item: NotifyItem): Promise<void> {
    if (item?.tabId && this.store.tab(item.tabId)) this.deps.conversations.activate(item.tabId);
    await (this.deps.focusMain ?? focusMainWindow)();
  }

  async action(item: NotifyItem, action: string): Promise<void> {
    if (!item) return;
    const answer = answerOfAction(action);
    if (answer) {
      this.answerPending(item, answer);
      return;
    }
    if (action === "model") {
      await this.open(item);
      if (item.tabId) this.deps.openModelPicker?.(item.tabId);
    } else if (action === "retry") {
      if (!item.tabId || !this.store.tab(item.tabId)) return;
      await this.deps.conversations.request(item.tabId, "prompt", { message: "/retry" }).catch((err: unknown) => this.log.warn("notify", "notify.retry.failed", { error: errorText(err) }));
    } else await this.open(item);
  }

  /** Answers the item's question when it still waits; false otherwise. */
  private answerPending(item: NotifyItem, answer: DialogAnswer): boolean {
    const tab = item.tabId ? this.store.tab(item.tabId)?.state.peek() : undefined;
    const q = tab?.pending.find((p) => p.id === item.requestId && !p.answered);
    if (!tab || !q) return false;
    try {
      this.deps.conversations.answer(tab.id, q.id, answer);
      return true;
    } catch (err) {
      this.log.warn("notify", "notify.answer.failed", { error: errorText(err) });
      return false;
    }
  }

  async command(command: Record<string, unknown> | undefined, item: NotifyItem | undefined): Promise<void> {
    if (!command || typeof command.id !== "string" || !item) return;
    const id = command.id;
    const type = String(command.type ?? "");
    const ack = (ok: boolean, error?: string) => {
      const payload: Record<string, Json> = { type: "ack", id, command: type, ok };
      if (error !== undefined) payload.error = error;
      this.feedback(payload);
    };
    const fail = (error: string) => {
      this.log.warn("notify", "notify.command.failed", { command: type, error });
      ack(false, error);
    };
    if (type === "reply") {
      const tab = item.tabId ? this.store.tab(item.tabId) : undefined;
      if (!tab) return fail(T.tabClosed);
      const text = typeof command.text === "string" ? command.text.trim() : "";
      if (!text) return fail(T.emptyMessage);
      try {
        await this.deps.conversations.send(tab.id, text);
        ack(true);
      } catch (err) {
        fail(errorText(err));
      }
    } else if (type === "answer") {
      const answer = answerOf(command.response);
      if (!answer) return fail(T.alreadyAnswered);
      if (this.answerPending(item, answer)) ack(true);
      else fail(T.alreadyAnswered);
    } else if (type === "dictate") {
      const dictation = this.deps.dictation;
      if (!dictation) return fail(T.dictationBusy);
      const target: DictationTarget = { kind: "banner", id };
      const op = command.op;
      try {
        // A stop or cancel only ends this item's own capture, never the composer's.
        const own = !dictation.target || sameTarget(dictation.target.peek(), target);
        if (op === "start") await dictation.start(target);
        else if (op === "stop" && own) await dictation.stop();
        else if (op === "cancel" && own) await dictation.cancel();
        ack(true);
      } catch (err) {
        fail(errorText(err));
      }
    }
  }
}

function addUsage(map: Map<string, TurnUsage>, tabId: string, f: Frame): void {
  const msg = f.message as { role?: unknown; usage?: Record<string, unknown> } | undefined;
  if (msg?.role !== "assistant" || !msg.usage) return;
  const u = msg.usage;
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  const tokens = typeof u.totalTokens === "number" ? n(u.totalTokens) : n(u.input) + n(u.output) + n(u.cacheRead) + n(u.cacheWrite);
  const cost = n((u.cost as { total?: unknown } | undefined)?.total);
  const prev = map.get(tabId) ?? { tokens: 0, cost: 0, seen: false };
  map.set(tabId, { tokens: prev.tokens + tokens, cost: prev.cost + cost, seen: true });
}
