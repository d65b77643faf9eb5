// Whether the shown conversation is laid out on its canvas, and the boards.
// Unsaved text in a file card holds the window open.

import { signal } from "@preact/signals";
import type { Terminals } from "../terminals/terminals";
import type { AppStore } from "../state/store";
import { addCloseGuard } from "../state/close-guard";
import { CanvasBoards } from "./boards";
import { boardCards, placeFile } from "./cards";
import { CANVAS_TEXTS as T } from "./texts";

export const canvasPane = {
  open: signal(false),
  boards: new CanvasBoards(),
};

addCloseGuard(() => canvasPane.boards.hasUnsavedEdits(), T.confirmClose);

/**
 * Places a file on the shown conversation's board, after its other cards, and
 * shows the board. The place is what keeps the file there.
 */
export function placeFileOnCanvas(app: { readonly store: AppStore; readonly terminals: Terminals }, path: string): void {
  const t = app.store.activeTab.peek()?.state.peek();
  if (!t) return;
  const board = canvasPane.boards.board(t.id, t.sessionFile);
  const ids = boardCards(t, app.terminals.entries(t.id).peek(), board.layout.peek()).map((c) => c.id);
  const placed = placeFile(board.layout.peek(), ids, path);
  if (placed !== board.layout.peek()) board.change(() => placed);
  canvasPane.open.value = true;
}
