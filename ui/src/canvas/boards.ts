// The canvas boards of the open conversations; pending saves are flushed when
// the page is hidden, so a change made just before closing is kept.

import { CanvasBoard, nativeCanvasStore, type BoardDeps } from "./board";

export class CanvasBoards {
  private readonly boards = new Map<string, CanvasBoard>();

  constructor(private readonly deps: BoardDeps = nativeCanvasStore) {
    if (typeof window !== "undefined" && typeof window.addEventListener === "function") {
      window.addEventListener("pagehide", () => void this.flushAll());
    }
  }

  /** The board of a tab, following its session file. */
  board(tabId: string, sessionFile: string | undefined): CanvasBoard {
    let b = this.boards.get(tabId);
    if (!b) this.boards.set(tabId, (b = new CanvasBoard(this.deps)));
    void b.attach(sessionFile);
    return b;
  }

  async flushAll(): Promise<void> {
    await Promise.all([...this.boards.values()].map((b) => b.flush()));
  }

  /** Tabs that closed: their pending changes are saved and their boards let go. */
  keepOnly(open: ReadonlySet<string>): void {
    for (const id of [...this.boards.keys()]) if (!open.has(id)) void this.forget(id);
  }

  /** The tab closed: its pending change is saved and the board let go. */
  async forget(tabId: string): Promise<void> {
    const b = this.boards.get(tabId);
    this.boards.delete(tabId);
    await b?.flush();
  }
}
