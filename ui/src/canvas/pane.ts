// Whether the shown conversation is laid out on its canvas, and the boards.
// The application object makes it, and with it the close guard that holds the
// window open while a file card has unsaved text.

import { signal } from "@preact/signals";
import type { Terminals } from "../terminals/terminals";
import type { AppStore } from "../state/store";
import { CanvasBoards } from "./boards";
import { boardCards, placeFile } from "./cards";

export class CanvasPane {
  readonly open = signal(false);
  readonly boards = new CanvasBoards();

  /** Whether closing the window now would lose a file card's text. */
  hasUnsavedEdits(): boolean {
    return this.boards.hasUnsavedEdits();
  }
}

/**
 * Places a file on the shown conversation's board, after its other cards, and
 * shows the board. The place is what keeps the file there.
 */
export function placeFileOnCanvas(app: { readonly store: AppStore; readonly terminals: Terminals; readonly canvasPane: CanvasPane }, path: string): void {
  const t = app.store.activeTab.peek()?.state.peek();
  if (!t) return;
  const pane = app.canvasPane;
  const board = pane.boards.board(t.id, t.sessionFile);
  const ids = boardCards(t, app.terminals.entries(t.id).peek(), board.layout.peek()).map((c) => c.id);
  const placed = placeFile(board.layout.peek(), ids, path);
  if (placed !== board.layout.peek()) board.change(() => placed);
  pane.open.value = true;
}
