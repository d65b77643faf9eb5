// Changes to output buffers on their way to the views: collected and handed
// over once per display frame. A reset replaces whatever came before it in the
// same frame; appends are joined. A burst that piles up past two write
// slices goes right after the task that wrote it: held for the frame, 10 MB
// took the terminal 10-30% longer.

import { browserScheduler, type BatchScheduler } from "../conversation/batch";

export interface OutputChange {
  /** The view clears before writing `text`. */
  reset: boolean;
  text: string;
}

export type ChangeListener = (change: OutputChange) => void;

/** Collected characters of one entry past which they are handed over before the frame. */
export const BURST_CHARS = 32_768;

export class FrameUpdates {
  private readonly pending = new Map<string, OutputChange>();
  private readonly listeners = new Map<string, Set<ChangeListener>>();
  private frame: unknown;
  private scheduled = false;
  private burst = false;

  constructor(private readonly scheduler: BatchScheduler = browserScheduler()) {}

  /** Hears the merged changes of one entry's buffer; returns the way to stop. */
  subscribe(id: string, listener: ChangeListener): () => void {
    let set = this.listeners.get(id);
    if (!set) this.listeners.set(id, (set = new Set()));
    set.add(listener);
    return () => {
      set.delete(listener);
      if (set.size === 0 && this.listeners.get(id) === set) this.listeners.delete(id);
    };
  }

  append(id: string, text: string): void {
    if (!text || !this.listeners.has(id)) return;
    let p = this.pending.get(id);
    if (p) p.text += text;
    else this.pending.set(id, (p = { reset: false, text }));
    this.schedule();
    if (p.text.length >= BURST_CHARS && !this.burst) {
      this.burst = true;
      queueMicrotask(() => {
        this.burst = false;
        this.flush();
      });
    }
  }

  reset(id: string, text: string): void {
    if (!this.listeners.has(id)) return;
    this.pending.set(id, { reset: true, text });
    this.schedule();
  }

  /** Hands over everything collected now. */
  flush(): void {
    if (this.scheduled) this.scheduler.cancelFrame(this.frame);
    this.scheduled = false;
    const changes = [...this.pending];
    this.pending.clear();
    for (const [id, change] of changes) {
      for (const l of [...(this.listeners.get(id) ?? [])]) l(change);
    }
  }

  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    this.frame = this.scheduler.requestFrame(() => {
      this.scheduled = false;
      this.flush();
    });
  }
}
