// Streaming frames arrive far faster than a screen repaints. The frequent
// kinds are collected per tab and applied together once per display frame
// (every 250 ms while the page is hidden); any other frame of the tab first
// applies what was collected, so order is never changed.

import type { Frame } from "../rpc/messages";

export const BATCHED_FRAME_TYPES: ReadonlySet<string> = new Set(["subagent_progress", "subagent_event", "message_update"]);
export const BATCH_MAX_DELAY_MS = 250;

/**
 * Whether a frame is collected: the frequent types, and a sub-agent's own
 * stream update that stands for a message_update (many sub-agents stream at once).
 */
export function isBatched(frame: Frame): boolean {
  return BATCHED_FRAME_TYPES.has(frame.type) || isStreamedDelta(frame);
}

function isStreamedDelta(frame: Frame): boolean {
  return frame.event === "update" && typeof frame.subagentId === "string" && frame.type !== "subagent_tool";
}
export const HIDDEN_BATCH_LIMIT = 64;

export interface BatchScheduler {
  requestFrame(cb: () => void): unknown;
  cancelFrame(handle: unknown): void;
  setTimer(cb: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  isHidden(): boolean;
}

export function browserScheduler(): BatchScheduler {
  const raf = typeof requestAnimationFrame === "function" ? requestAnimationFrame : undefined;
  return {
    requestFrame: (cb) => (raf ? raf(cb) : setTimeout(cb, 16)),
    cancelFrame: (h) => (raf ? cancelAnimationFrame(h as number) : clearTimeout(h as ReturnType<typeof setTimeout>)),
    setTimer: (cb, ms) => setTimeout(cb, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    isHidden: () => typeof document !== "undefined" && document.visibilityState === "hidden",
  };
}

export class FrameBatcher<TabId = string> {
  private readonly pending = new Map<TabId, Frame[]>();
  private frameHandle: unknown;
  private timerHandle: unknown;
  private scheduled = false;

  constructor(
    private readonly apply: (tab: TabId, frames: Frame[]) => void,
    private readonly scheduler: BatchScheduler = browserScheduler(),
  ) {}

  /** Hands one frame of a tab over; it is applied now or with its batch. */
  push(tab: TabId, frame: Frame): void {
    if (!isBatched(frame)) {
      const held = this.take(tab);
      this.apply(tab, [...held, frame]);
      return;
    }
    let list = this.pending.get(tab);
    if (!list) {
      list = [];
      this.pending.set(tab, list);
    }
    if (this.scheduler.isHidden() && list.length >= HIDDEN_BATCH_LIMIT) {
      if (list.some((f) => f.type === "message_update" || isStreamedDelta(f))) {
        this.apply(tab, this.take(tab));
        list = [];
        this.pending.set(tab, list);
      } else list.splice(0, list.length - HIDDEN_BATCH_LIMIT + 1);
    }
    list.push(frame);
    this.schedule();
  }

  /** Applies everything collected (all tabs, or one). */
  flush(tab?: TabId): void {
    if (tab !== undefined) {
      const held = this.take(tab);
      if (held.length) this.apply(tab, held);
      if (this.pending.size === 0) this.cancel();
      return;
    }
    this.cancel();
    for (const id of [...this.pending.keys()]) {
      const held = this.take(id);
      if (held.length) this.apply(id, held);
    }
  }

  /** Call when the page's visibility changes: becoming visible applies at once. */
  visibilityChanged(): void {
    if (!this.scheduler.isHidden()) this.flush();
    else if (this.pending.size) {
      this.cancel();
      this.schedule();
    }
  }

  /** Frames held for a tab (for tests and diagnostics). */
  held(tab: TabId): number {
    return this.pending.get(tab)?.length ?? 0;
  }

  private take(tab: TabId): Frame[] {
    const list = this.pending.get(tab) ?? [];
    this.pending.delete(tab);
    return list;
  }

  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    const fire = () => this.flush();
    if (!this.scheduler.isHidden()) this.frameHandle = this.scheduler.requestFrame(fire);
    this.timerHandle = this.scheduler.setTimer(fire, BATCH_MAX_DELAY_MS);
  }

  private cancel(): void {
    if (!this.scheduled) return;
    this.scheduled = false;
    if (this.frameHandle !== undefined) this.scheduler.cancelFrame(this.frameHandle);
    if (this.timerHandle !== undefined) this.scheduler.clearTimer(this.timerHandle);
    this.frameHandle = undefined;
    this.timerHandle = undefined;
  }
}
