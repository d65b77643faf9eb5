// The conversation canvas view.
export { CanvasToggle, CanvasView } from "./canvas-view";
