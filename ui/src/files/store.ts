// The one files side pane of the main window: whether it is open, and the
// workspace of the folder it shows. Unsaved editor text holds the window open.

import { signal } from "@preact/signals";
import { addCloseGuard, askDiscard, type Ask } from "../state/close-guard";
import { FILE_TEXTS as T } from "./texts";
import { Workspace } from "./workspace";

export const filesPane = {
  open: signal(false),
  workspace: new Workspace(),
};

declare global {
  interface Window {
    /** Under automation (tests, benchmarks): the pane's model, to drive it without the mouse. */
    __kestrunFilesPane?: typeof filesPane;
  }
}
if (typeof window !== "undefined" && typeof navigator !== "undefined" && navigator.webdriver) window.__kestrunFilesPane = filesPane;

addCloseGuard(() => filesPane.workspace.hasUnsavedEdits(), T.confirmClose);

/** Shows the panel for `root`; a closed panel watches nothing. */
export function syncFilesPane(root: string | undefined): void {
  filesPane.workspace.setRoot(filesPane.open.peek() ? root : undefined);
}

export function toggleFilesPane(root: string | undefined): void {
  filesPane.open.value = !filesPane.open.peek();
  syncFilesPane(root);
}

/** An edit of the agent that returned a diff, opened from its tool row. */
export async function openEditDiff(path: string, diff: string): Promise<void> {
  if (!(await leaveDocument())) return;
  // The pane follows the shown conversation's folder once it is open.
  filesPane.open.value = true;
  void filesPane.workspace.openEditDiff(path, diff);
}

/** Leaves the open document; asks first when the editor holds unsaved edits. */
export async function leaveDocument(ask: Ask = askDiscard): Promise<boolean> {
  return !filesPane.workspace.hasUnsavedEdits() || (await ask(T.confirmDiscard));
}
