// The conversation canvas: the stored layout of its board and its saving.
export * from "./layout";
export * from "./board";
export { CANVAS_TEXTS } from "./texts";
export * from "./boards";
export * from "./moves";
export * from "./pane";
export * from "./cards";
export * from "./files";
