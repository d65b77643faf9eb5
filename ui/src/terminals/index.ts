// Terminal entries and their output, kept apart from the views.
export * from "./entries";
export * from "./buffers";
export * from "./filters";
export * from "./jobs";
export * from "./updates";
export * from "./terminals";
export { TERMINAL_TEXTS } from "./texts";
export * from "./wire";
export * from "./keys";
export * from "./pane";
export { commandLine, foregroundGroup } from "./foreground";
