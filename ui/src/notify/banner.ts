// The banner window's state: the snapshot of stored items, their countdowns,
// what is being sent, and the height the window reports. The view only draws
// it; every native call goes through the port.

import { batch, computed, signal, type Signal } from "@preact/signals";
import { call, type Json, type NotifySnapshot } from "../platform/commands";
import { onEvent } from "../platform/events";
import { errorText, type UnlistenFn } from "../platform/bridge";
import type { NotifyItem } from "./items";
import { themeOf, type BannerTheme } from "./theme";
import { NOTIFY_TEXTS as T } from "./texts";

export const SHOWN = 3;
export const TICK_MS = 100;
export const LEAVE_MS = 160;
export const CLOCK_MS = 15_000;
export const LAYOUT_MS = 2_000;
export const DISMISS_AFTER_ACK_MS = 900;

export interface BannerPort {
  list(): Promise<NotifySnapshot>;
  onChanged(handler: (snapshot: NotifySnapshot) => void): Promise<UnlistenFn>;
  onFeedback(handler: (payload: Json) => void): Promise<UnlistenFn>;
  open(id: string): Promise<unknown>;
  action(id: string, action: string): Promise<unknown>;
  command(command: Json): Promise<unknown>;
  dismiss(id: string): Promise<unknown>;
  layout(height: number): Promise<unknown>;
  focus(focus: boolean): Promise<unknown>;
}

export const platformBannerPort: BannerPort = {
  list: () => call("notify_list"),
  onChanged: (h) => onEvent("notify-changed", h),
  onFeedback: (h) => onEvent("notify-feedback", h),
  open: (id) => call("notify_open", { id }),
  action: (id, action) => call("notify_action", { id, action }),
  command: (command) => call("notify_command", { command }),
  dismiss: (id) => call("notify_dismiss", { id }),
  layout: (height) => call("notify_layout", { height }),
  focus: (focus) => call("notify_focus", { focus }),
};

export interface BannerTimers {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  setTimeout(fn: () => void, ms: number): unknown;
}

const defaultTimers: BannerTimers = {
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
};

export type SendState = { state: "sending" } | { state: "done"; text: string } | { state: "failed"; text: string };

export interface BannerDeps {
  port?: BannerPort;
  timers?: BannerTimers;
  now?: () => number;
  /** The content's height in logical pixels. */
  measure?: () => number;
  onError?: (where: string, error: string) => void;
}

function isItem(v: unknown): v is NotifyItem {
  return !!v && typeof v === "object" && typeof (v as { id?: unknown }).id === "string";
}

export class BannerStore {
  /** Stored items, oldest first, as the last snapshot gave them. */
  readonly items = signal<readonly NotifyItem[]>([]);
  readonly theme = signal<BannerTheme | undefined>(undefined);
  /** Milliseconds left on screen, for items that are not sticky. */
  readonly remaining = signal<Readonly<Record<string, number>>>({});
  readonly leaving = signal<ReadonlySet<string>>(new Set());
  readonly expanded = signal<ReadonlySet<string>>(new Set());
  /** Items whose answer form is open (the "Responder" button). */
  readonly answering = signal<ReadonlySet<string>>(new Set());
  readonly hovered = signal(false);
  readonly fieldFocused = signal(false);
  readonly sending = signal<Readonly<Record<string, SendState>>>({});
  /** The text of each item's reply or answer field. */
  readonly fields = signal<Readonly<Record<string, string>>>({});
  /** The dictation phase of each item dictating into its field. */
  readonly dictating = signal<Readonly<Record<string, string>>>({});
  /** The line screen readers announce: the newest new item. */
  readonly announce = signal("");
  /** The time the shown ages are computed from; refreshed every 15 s. */
  readonly clock: Signal<number>;

  /** The shown items, newest first. */
  readonly shown = computed(() => [...this.items.value].reverse().slice(0, SHOWN));
  /** How many stored items are not shown. */
  readonly more = computed(() => Math.max(0, this.items.value.length - SHOWN));
  readonly paused = computed(() => this.hovered.value || this.expanded.value.size > 0 || this.fieldFocused.value);

  private readonly port: BannerPort;
  private readonly timers: BannerTimers;
  private readonly now: () => number;
  private readonly handles: unknown[] = [];
  private readonly unlisten: Promise<UnlistenFn | undefined>[] = [];
  private known = new Set<string>();
  private layoutTimer: unknown;
  private lastHeight: number | undefined;

  constructor(private readonly deps: BannerDeps = {}) {
    this.port = deps.port ?? platformBannerPort;
    this.timers = deps.timers ?? defaultTimers;
    this.now = deps.now ?? (() => Date.now());
    this.clock = signal(this.now());
  }

  private fail(where: string, err: unknown): void {
    this.deps.onError?.(where, errorText(err));
  }

  async start(): Promise<void> {
    this.unlisten.push(this.port.onChanged((s) => this.apply(s)).catch(() => undefined));
    this.unlisten.push(this.port.onFeedback((p) => this.feedback(p)).catch(() => undefined));
    this.handles.push(this.timers.setInterval(() => this.tick(), TICK_MS));
    this.handles.push(
      this.timers.setInterval(() => {
        this.clock.value = this.now();
      }, CLOCK_MS),
    );
    try {
      this.apply(await this.port.list());
    } catch (err) {
      this.fail("notify_list", err);
    }
  }

  /** Page exit: the window gets no height, so it hides. */
  stop(): void {
    for (const h of this.handles.splice(0)) this.timers.clearInterval(h);
    if (this.layoutTimer !== undefined) this.timers.clearInterval(this.layoutTimer);
    this.layoutTimer = undefined;
    for (const u of this.unlisten.splice(0)) void u.then((f) => f?.());
    this.port.layout(0).catch(() => {});
  }

  /** A snapshot from notify_list or "notify-changed". */
  apply(snapshot: NotifySnapshot): void {
    const items = (Array.isArray(snapshot?.items) ? snapshot.items : []).filter(isItem) as unknown as NotifyItem[];
    const ids = new Set(items.map((i) => i.id));
    const fresh = items.filter((i) => !this.known.has(i.id));
    const theme = themeOf(snapshot?.theme);
    batch(() => {
      this.items.value = items;
      if (theme) this.theme.value = theme;
      const remaining: Record<string, number> = {};
      for (const i of items) {
        if (i.sticky === true) continue;
        const left = this.remaining.peek()[i.id];
        remaining[i.id] = left ?? Math.max(0, (typeof i.seconds === "number" ? i.seconds : 6) * 1000);
      }
      this.remaining.value = remaining;
      this.leaving.value = keep(this.leaving.peek(), ids);
      this.expanded.value = keep(this.expanded.peek(), ids);
      this.answering.value = keep(this.answering.peek(), ids);
      this.sending.value = pick(this.sending.peek(), ids);
      this.fields.value = pick(this.fields.peek(), ids);
      this.dictating.value = pick(this.dictating.peek(), ids);
      const newest = fresh[fresh.length - 1];
      if (newest) this.announce.value = `${newest.label}: ${newest.title}`;
    });
    this.known = ids;
    if (items.length === 0 && this.fieldFocused.peek()) this.setFieldFocus(false);
    this.layout();
    if (items.length > 0 && this.layoutTimer === undefined) this.layoutTimer = this.timers.setInterval(() => this.layout(true), LAYOUT_MS);
    else if (items.length === 0 && this.layoutTimer !== undefined) {
      this.timers.clearInterval(this.layoutTimer);
      this.layoutTimer = undefined;
    }
  }

  /** Reports the content height: on every change, and every 2 s while items show. */
  layout(always = false): void {
    const empty = this.items.peek().length === 0;
    const h = empty ? 0 : Math.ceil(Math.max(0, this.deps.measure?.() ?? 0));
    // Items not drawn yet measure nothing: the resize that follows reports them.
    if (!empty && h < 1) return;
    if (!always && h === this.lastHeight) return;
    this.lastHeight = h;
    this.port.layout(h).catch((err: unknown) => this.fail("notify_layout", err));
  }

  /** One countdown step of the shown items, unless something holds them. */
  tick(): void {
    if (this.paused.peek()) return;
    const next = { ...this.remaining.peek() };
    const leaving = this.leaving.peek();
    const ended: string[] = [];
    let changed = false;
    for (const item of this.shown.peek()) {
      const left = next[item.id];
      if (left === undefined || leaving.has(item.id)) continue;
      next[item.id] = Math.max(0, left - TICK_MS);
      changed = true;
      if (next[item.id] === 0) ended.push(item.id);
    }
    if (changed) this.remaining.value = next;
    for (const id of ended) this.close(id);
  }

  /** Takes an item away: it animates out, then is dismissed. */
  close(id: string): void {
    if (this.leaving.peek().has(id)) return;
    this.leaving.value = new Set([...this.leaving.peek(), id]);
    const reduced = this.theme.peek()?.reducedMotion === true;
    const go = () => void this.port.dismiss(id).catch((err: unknown) => this.fail("notify_dismiss", err));
    if (reduced) go();
    else this.timers.setTimeout(go, LEAVE_MS);
  }

  setHovered(on: boolean): void {
    this.hovered.value = on;
  }

  toggleExpanded(id: string): void {
    const next = new Set(this.expanded.peek());
    if (!next.delete(id)) next.add(id);
    this.expanded.value = next;
  }

  setFieldFocus(on: boolean): void {
    if (this.fieldFocused.peek() === on) return;
    this.fieldFocused.value = on;
    this.port.focus(on).catch((err: unknown) => this.fail("notify_focus", err));
  }

  setField(id: string, text: string): void {
    this.fields.value = { ...this.fields.peek(), [id]: text };
  }

  /** A button of an item. */
  press(item: NotifyItem, action: string): void {
    if (action === "open") {
      this.port.open(item.id).catch((err: unknown) => this.fail("notify_open", err));
    } else if (action === "confirm:yes" || action === "confirm:no") {
      this.send(item, { type: "answer", id: item.id, response: { confirmed: action === "confirm:yes" } });
    } else if (action.startsWith("value:")) {
      this.send(item, { type: "answer", id: item.id, response: { value: action.slice("value:".length) } });
    } else if (action === "answer") {
      const next = new Set(this.answering.peek());
      if (!next.delete(item.id)) next.add(item.id);
      this.answering.value = next;
    } else {
      this.port.action(item.id, action).catch((err: unknown) => this.fail("notify_action", err));
    }
  }

  /** The reply field's text as a new message of the conversation. */
  sendReply(item: NotifyItem): void {
    this.send(item, { type: "reply", id: item.id, text: this.fields.peek()[item.id] ?? "" });
  }

  /** The answer form's text as the answer of the pending question. */
  sendAnswer(item: NotifyItem): void {
    const text = this.fields.peek()[item.id] ?? "";
    const questions = Array.isArray(item.request?.questions) ? (item.request.questions as { id?: unknown }[]) : [];
    const response: Json =
      questions.length > 0 ? { answers: questions.filter((q) => typeof q.id === "string").map((q) => ({ id: q.id as string, selectedOptions: [], customInput: text })) } : { value: text };
    this.send(item, { type: "answer", id: item.id, response });
  }

  /** Dictation into the item's field: start, stop or cancel. */
  dictate(item: NotifyItem, op: "start" | "stop" | "cancel"): void {
    this.send(item, { type: "dictate", id: item.id, op }, false);
  }

  private send(item: NotifyItem, command: Record<string, Json>, shows = true): void {
    if (shows) {
      if (this.sending.peek()[item.id]?.state === "sending") return;
      this.sending.value = { ...this.sending.peek(), [item.id]: { state: "sending" } };
    }
    this.port.command(command).catch((err: unknown) => {
      const text = errorText(err);
      this.fail("notify_command", err);
      if (shows) this.sending.value = { ...this.sending.peek(), [item.id]: { state: "failed", text } };
    });
  }

  /** "notify-feedback": acks of commands and the dictation of a field. */
  feedback(payload: Json): void {
    if (!payload || typeof payload !== "object" || Array.isArray(payload) || typeof payload.id !== "string") return;
    const id = payload.id;
    if (!this.known.has(id)) return;
    if (payload.type === "ack") {
      if (payload.command === "dictate") {
        if (payload.ok !== true) this.sending.value = { ...this.sending.peek(), [id]: { state: "failed", text: String(payload.error ?? "") } };
        return;
      }
      if (payload.ok === true) {
        const text = payload.command === "answer" ? T.answersSent : T.sent;
        this.sending.value = { ...this.sending.peek(), [id]: { state: "done", text } };
        this.timers.setTimeout(() => this.close(id), DISMISS_AFTER_ACK_MS);
      } else {
        this.sending.value = { ...this.sending.peek(), [id]: { state: "failed", text: String(payload.error ?? "") } };
      }
    } else if (payload.type === "dictation" && typeof payload.text === "string") {
      this.setField(id, payload.text);
    } else if (payload.type === "dictation-phase" && typeof payload.phase === "string") {
      const next = { ...this.dictating.peek() };
      if (payload.phase === "idle") delete next[id];
      else next[id] = payload.phase;
      this.dictating.value = next;
      if (payload.phase === "idle" && typeof payload.message === "string" && payload.message) this.sending.value = { ...this.sending.peek(), [id]: { state: "failed", text: payload.message } };
    }
  }
}

function keep(set: ReadonlySet<string>, ids: Set<string>): ReadonlySet<string> {
  const next = new Set([...set].filter((id) => ids.has(id)));
  return next.size === set.size ? set : next;
}

function pick<T>(record: Readonly<Record<string, T>>, ids: Set<string>): Readonly<Record<string, T>> {
  const entries = Object.entries(record).filter(([id]) => ids.has(id));
  return entries.length === Object.keys(record).length ? record : Object.fromEntries(entries);
}
