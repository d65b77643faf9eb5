// The canvas of one conversation: its layout loaded from the stored text,
// changed by the views, saved 400 ms after the last change. A conversation
// without a session file keeps its board in memory. A stored text that cannot
// be read (or a load that failed) is never overwritten: the board stops saving
// and says so.

import { signal } from "@preact/signals";
import { errorText } from "../platform/bridge";
import { call } from "../platform/commands";
import { uiLog, type UiLogger } from "../log/logger";
import { canvasId, emptyLayout, layoutText, parseLayout, type CanvasLayout } from "./layout";
import { CANVAS_TEXTS as T } from "./texts";

export const SAVE_DELAY_MS = 400;

export type BoardState = "memory" | "loading" | "ready" | "unreadable";

export interface BoardDeps {
  load(id: string): Promise<string | null>;
  save(id: string, json: string): Promise<unknown>;
  log?: UiLogger;
  setTimer?: (cb: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export const nativeCanvasStore: Pick<BoardDeps, "load" | "save"> = {
  load: (id) => call("canvas_load", { sessionId: id }),
  save: (id, json) => call("canvas_save", { sessionId: id, json }),
};

export class CanvasBoard {
  readonly layout = signal<CanvasLayout>(emptyLayout());
  readonly state = signal<BoardState>("memory");
  /** The message shown while the stored board cannot be read. */
  readonly problem = signal<string | undefined>(undefined);
  private id: string | undefined;
  private timer: unknown;
  private pending = false;
  private readonly log: UiLogger;
  private readonly setTimer: (cb: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  constructor(private readonly deps: BoardDeps) {
    this.log = deps.log ?? uiLog;
    this.setTimer = deps.setTimer ?? ((cb, ms) => setTimeout(cb, ms));
    this.clearTimer = deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  }

  /** The conversation's session file is known (or changed): the stored board is loaded. */
  async attach(sessionFile: string | undefined): Promise<void> {
    const id = canvasId(sessionFile);
    if (id === this.id) return;
    await this.flush();
    this.id = id;
    if (!id) {
      this.state.value = "memory";
      return;
    }
    this.state.value = "loading";
    let text: string | null;
    try {
      text = await this.deps.load(id);
    } catch (err) {
      if (this.id === id) this.stopSaving(id, errorText(err));
      return;
    }
    if (this.id !== id) return;
    if (text === null) {
      // Nothing stored yet: what was arranged in memory is kept, and saved.
      this.state.value = "ready";
      if (this.pending || !isEmpty(this.layout.peek())) this.schedule();
      return;
    }
    const layout = parseLayout(text);
    if (!layout) {
      this.stopSaving(id, "unreadable text");
      return;
    }
    this.layout.value = layout;
    this.state.value = "ready";
  }

  /** A change of the layout; saved once changes stop for 400 ms. */
  change(fn: (layout: CanvasLayout) => CanvasLayout): void {
    this.layout.value = fn(this.layout.peek());
    this.pending = true;
    if (this.state.peek() === "ready") this.schedule();
  }

  /** Saves a pending change now (the page is being hidden, the tab closes). */
  async flush(): Promise<void> {
    if (this.timer === undefined) return;
    this.clearTimer(this.timer);
    this.timer = undefined;
    await this.save();
  }

  private schedule(): void {
    if (this.timer !== undefined) this.clearTimer(this.timer);
    this.timer = this.setTimer(() => {
      this.timer = undefined;
      void this.save();
    }, SAVE_DELAY_MS);
  }

  private async save(): Promise<void> {
    const id = this.id;
    if (!id || this.state.peek() !== "ready") return;
    this.pending = false;
    try {
      await this.deps.save(id, layoutText(this.layout.peek()));
    } catch (err) {
      // The next change tries again.
      this.pending = true;
      this.log.warn("canvas", "canvas.save.failed", { id, error: errorText(err) });
    }
  }

  private stopSaving(id: string, reason: string): void {
    if (this.timer !== undefined) this.clearTimer(this.timer);
    this.timer = undefined;
    this.state.value = "unreadable";
    this.problem.value = T.unreadable;
    this.log.warn("canvas", "canvas.load.failed", { id, error: reason });
  }
}

function isEmpty(l: CanvasLayout): boolean {
  return Object.keys(l.positions).length === 0 && l.pinned.length === 0 && l.collapsed.length === 0 && !l.viewport;
}
