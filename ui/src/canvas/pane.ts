// Whether the shown conversation is laid out on its canvas, and the boards.
// Unsaved text in a file card holds the window open.

import { signal } from "@preact/signals";
import { addCloseGuard } from "../state/close-guard";
import { CanvasBoards } from "./boards";
import { CANVAS_TEXTS as T } from "./texts";

export const canvasPane = {
  open: signal(false),
  boards: new CanvasBoards(),
};

addCloseGuard(() => canvasPane.boards.hasUnsavedEdits(), T.confirmClose);
