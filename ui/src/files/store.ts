// The one files side pane of the main window: whether it is open, and the
// workspace of the folder it shows. The application object makes it, and with
// it the close guard that holds the window open while the editor has unsaved text.

import { signal } from "@preact/signals";
import { askDiscard, type Ask } from "../state/close-guard";
import { FILE_TEXTS as T } from "./texts";
import { Workspace } from "./workspace";

export class FilesPane {
  readonly open = signal(false);
  readonly workspace = new Workspace();

  /** Whether closing the window now would lose the editor's text. */
  hasUnsavedEdits(): boolean {
    return this.workspace.hasUnsavedEdits();
  }

  /** Shows the panel for `root`; a closed panel watches nothing. */
  sync(root: string | undefined): void {
    this.workspace.setRoot(this.open.peek() ? root : undefined);
  }

  toggle(root: string | undefined): void {
    this.open.value = !this.open.peek();
    this.sync(root);
  }

  /** An edit of the agent that returned a diff, opened from its tool row. */
  async openEditDiff(path: string, diff: string): Promise<void> {
    if (!(await this.leaveDocument())) return;
    // The pane follows the shown conversation's folder once it is open.
    this.open.value = true;
    void this.workspace.openEditDiff(path, diff);
  }

  /** Leaves the open document; asks first when the editor holds unsaved edits. */
  async leaveDocument(ask: Ask = askDiscard): Promise<boolean> {
    return !this.workspace.hasUnsavedEdits() || (await ask(T.confirmDiscard));
  }
}

declare global {
  interface Window {
    /** Under automation (tests, benchmarks): the pane's model, to drive it without the mouse. */
    __kestrunFilesPane?: FilesPane;
  }
}

/** Under automation the page's pane is reachable from outside; returns `pane`. */
export function exposeFilesPane(pane: FilesPane): FilesPane {
  if (typeof window !== "undefined" && typeof navigator !== "undefined" && navigator.webdriver) window.__kestrunFilesPane = pane;
  return pane;
}
