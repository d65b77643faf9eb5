// Sections reach the settings store through this context, so a section is a
// component without props that the registry can list.

import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { SettingsStore } from "./store";

export const SettingsContext = createContext<SettingsStore | undefined>(undefined);

export function useSettings(): SettingsStore {
  const s = useContext(SettingsContext);
  if (!s) throw new Error("a settings section rendered outside the settings window");
  return s;
}
