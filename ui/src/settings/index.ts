// The settings window: its store, sections and view.
export * from "./store";
export * from "./context";
export * from "./sections";
export * from "./prefs-edits";
export * from "./approvals";
export * from "./tools";
export * from "./updates";
export * from "./mcp";
export * from "./diagnostics";
export { SETTINGS_TEXTS } from "./texts";
