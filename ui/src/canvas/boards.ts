// The canvas boards of the open conversations and the files they show;
// pending saves are flushed when the page is hidden, so a change made just
// before closing is kept.

import type { ChannelMaker, WorkspaceCall } from "../files/calls";
import { CanvasBoard, nativeCanvasStore, type BoardDeps } from "./board";
import { BoardFiles } from "./files";

export class CanvasBoards {
  private readonly boards = new Map<string, CanvasBoard>();
  private readonly files = new Map<string, BoardFiles>();

  constructor(
    private readonly deps: BoardDeps = nativeCanvasStore,
    private readonly workspace: { call?: WorkspaceCall; channel?: ChannelMaker } = {},
  ) {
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

  /** The files a tab's board shows. */
  filesOf(tabId: string): BoardFiles {
    let f = this.files.get(tabId);
    if (!f) this.files.set(tabId, (f = new BoardFiles(this.workspace)));
    return f;
  }

  /** Whether a file shown on any board holds edits not written yet. */
  hasUnsavedEdits(): boolean {
    return [...this.files.values()].some((f) => f.hasUnsavedEdits());
  }

  /** Whether a file on one tab's board holds edits not written yet. */
  hasUnsavedEditsOf(tabId: string): boolean {
    return this.files.get(tabId)?.hasUnsavedEdits() ?? false;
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
    this.files.get(tabId)?.dispose();
    this.files.delete(tabId);
    await b?.flush();
  }
}
