// Whether the shown conversation is laid out on its canvas, and the boards.

import { signal } from "@preact/signals";
import { CanvasBoards } from "./boards";

export const canvasPane = {
  open: signal(false),
  boards: new CanvasBoards(),
};
