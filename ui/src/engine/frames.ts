// Frames on their way from a tab's engine to its rows: collected by the
// batcher and stepped into the tab in one update; retry frames are noted for
// the sweep, which ends long retries of tabs nobody looks at.

import { FrameBatcher, type BatchScheduler } from "../conversation/batch";
import { stepFrames } from "../conversation/step";
import type { Frame } from "../rpc/messages";
import type { AppStore } from "../state/store";
import type { ConversationTab } from "../state/tab";
import { asTabState, fromTabState } from "./tab-state";

/** Sees each batch of frames applied to a tab, with the tab before and after. */
export type FrameObserver = (tabId: string, frames: readonly Frame[], before: ConversationTab, after: ConversationTab) => void;

export interface RetryWait {
  delayMs: number;
  aborted: boolean;
}

export class FrameIntake {
  private readonly batcher: FrameBatcher<string>;
  private readonly retries = new Map<string, RetryWait>();
  private readonly observers: FrameObserver[] = [];
  private readonly listeners: ((tabId: string, frame: Frame) => void)[] = [];

  constructor(
    private readonly store: AppStore,
    private readonly now: () => number,
    scheduler?: BatchScheduler,
  ) {
    this.batcher = new FrameBatcher<string>((id, frames) => this.apply(id, frames), scheduler);
  }

  /** Windows beside the rows (the side question) hear every frame of the tab's engine. */
  listen(listener: (tabId: string, frame: Frame) => void): void {
    this.listeners.push(listener);
  }

  receive(tabId: string, frame: Frame): void {
    for (const l of this.listeners) l(tabId, frame);
    if (frame.type === "auto_retry_start") {
      this.retries.set(tabId, { delayMs: typeof frame.delayMs === "number" ? frame.delayMs : 0, aborted: false });
    } else if (frame.type === "auto_retry_end" || frame.type === "agent_end" || frame.type === "session_settled") {
      this.retries.delete(tabId);
    }
    this.batcher.push(tabId, frame);
  }

  /** Applies what is collected for the tab now. */
  flush(tabId: string): void {
    this.batcher.flush(tabId);
  }

  /** The retry the tab's engine is waiting in, if any. */
  retry(tabId: string): RetryWait | undefined {
    return this.retries.get(tabId);
  }

  forgetRetry(tabId: string): void {
    this.retries.delete(tabId);
  }

  observe(observer: FrameObserver): () => void {
    this.observers.push(observer);
    return () => {
      const i = this.observers.indexOf(observer);
      if (i >= 0) this.observers.splice(i, 1);
    };
  }

  /** The page's visibility changed: collected frames are applied when it shows. */
  visibilityChanged(): void {
    this.batcher.visibilityChanged();
  }

  private apply(tabId: string, frames: Frame[]): void {
    const now = this.now();
    const before = this.store.tab(tabId)?.state.peek();
    this.store.updateTab(tabId, (t) => {
      const next = fromTabState(stepFrames(asTabState(t), frames, now));
      // The frame step knows idle and running; the tab's own states stay.
      if ((t.status === "exited" || t.status === "error" || t.status === "starting") && next.status === "idle") next.status = t.status;
      return next;
    });
    const after = this.store.tab(tabId)?.state.peek();
    if (!before || !after) return;
    for (const o of [...this.observers]) o(tabId, frames, before, after);
  }
}
