// The main window's application object reaches its views through this
// context: the page provides it once, a view reads it with `useApp`.

import { createContext, type ComponentChildren, type JSX } from "preact";
import { useContext } from "preact/hooks";
import type { App } from "../app/app";

const AppContext = createContext<App | undefined>(undefined);

export function AppProvider({ app, children }: { app: App; children: ComponentChildren }): JSX.Element {
  return <AppContext.Provider value={app}>{children}</AppContext.Provider>;
}

export function useApp(): App {
  const app = useContext(AppContext);
  if (!app) throw new Error("a view of the main window rendered outside its AppProvider");
  return app;
}
