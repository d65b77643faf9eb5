// The settings views: the window, its section registry and the sections
// (preferences, accounts, voice, tools, approvals, remote control, updates,
// diagnostics). The window loads lazily, through `settings-view` itself.
export { SETTINGS_SECTIONS, type SettingsSection } from "./sections";
export { useSettings } from "./use-settings";
