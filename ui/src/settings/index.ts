// The settings window's stores: the open section, the preference edits and the
// stores behind the sections (its views are in views/settings).
export * from "./store";
export * from "./prefs-edits";
export * from "./approvals";
export * from "./tools";
export * from "./updates";
export * from "./mcp";
export * from "./diagnostics";
export { SETTINGS_TEXTS } from "./texts";
