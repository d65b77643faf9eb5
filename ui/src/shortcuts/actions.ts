// What the window's shortcuts do, and the question before a tab that holds
// unsaved edits closes.

import type { Conversations } from "../engine/conversations";
import type { AppStore } from "../state/store";
import type { CanvasPane } from "../canvas/pane";
import { CANVAS_TEXTS } from "../canvas/texts";
import type { FilesPane } from "../files/store";
import { FILE_TEXTS } from "../files/texts";
import { askDiscard, confirmTabEnds, type Ask } from "../state/close-guard";
import { neighbourTab } from "./keys";

/** What the shortcuts need of the application object. */
export interface ShortcutsHost {
  readonly store: AppStore;
  readonly conversations: Conversations;
  readonly canvasPane: CanvasPane;
  readonly filesPane: FilesPane;
}

/**
 * Closes a tab unless it holds edits not saved yet and the user keeps them:
 * files open on its canvas, and (for the shown tab) the files pane's editor.
 * When the user lets them go they go: the editor closes with its edits and
 * the canvas's files with the tab, so nothing unsaved is left open.
 */
export async function closeTabGuarded(app: ShortcutsHost, tabId: string, ask: Ask = askDiscard): Promise<boolean> {
  const canvasEdits = app.canvasPane.boards.hasUnsavedEditsOf(tabId);
  if (canvasEdits && !(await ask(CANVAS_TEXTS.confirmClose))) return false;
  const editorEdits = app.store.activeId.peek() === tabId && app.filesPane.workspace.hasUnsavedEdits();
  if (editorEdits && !(await ask(FILE_TEXTS.confirmClose))) return false;
  if (!(await confirmTabEnds(tabId, ask))) return false;
  if (editorEdits) app.filesPane.workspace.closeDocument();
  if (canvasEdits) void app.canvasPane.boards.forget(tabId);
  app.conversations.close(tabId);
  return true;
}

/** A new conversation in the shown conversation's folder (the usual folder when none is shown). */
export function newConversationHere(app: ShortcutsHost): void {
  const shown = app.store.activeTab.peek()?.state.peek();
  app.conversations.open(shown ? { cwd: shown.cwd, area: shown.area } : {});
}

/** Shows the next (1) or previous (-1) tab of the strip, going round. */
export function stepTab(app: ShortcutsHost, delta: 1 | -1): void {
  const ids = app.store.tabs.peek().map((t) => t.id);
  const next = neighbourTab(ids, app.store.activeId.peek(), delta);
  if (next) app.conversations.activate(next);
}
