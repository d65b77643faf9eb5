// Sections reach the settings store through this hook, so a section is a
// component without props that the registry can list. The store is the
// application object's own (one per window).

import type { SettingsStore } from "../../settings/store";
import { useApp } from "../app-context";

export function useSettings(): SettingsStore {
  return useApp().settings;
}
