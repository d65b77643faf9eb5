// The folders listed in the sidebar.

import type { AppStore, Project } from "./store";
import { baseName } from "./tab";

/** Lists the folder unless it is listed already. */
export function addProject(store: AppStore, cwd: string, newId: () => string = () => crypto.randomUUID()): void {
  if (store.projects.peek().some((p) => p.cwd === cwd)) return;
  const project: Project = { id: newId(), name: baseName(cwd), cwd, conversations: [] };
  store.projects.value = [...store.projects.peek(), project];
}
