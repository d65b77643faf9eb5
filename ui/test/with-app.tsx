// Views read the application object from its context; a test gives them one
// that holds only the parts the view under test reads.
import type { ComponentChildren, JSX } from "preact";
import type { App } from "../src/app/app";
import { AppProvider } from "../src/views/app-context";

/** The application object in part: any of its members, each of them in part too. */
type Parts<T> = T extends object ? { [K in keyof T]?: Parts<T[K]> } : T;

export function withApp(app: App | Parts<App>, children: ComponentChildren): JSX.Element {
  return <AppProvider app={app as App}>{children}</AppProvider>;
}
