// Whether the terminal pane is open and which entry each tab shows in it;
// the application object makes it.

import { signal } from "@preact/signals";
import type { ConversationTab } from "../state/tab";
import type { TerminalEntry } from "./entries";
import type { Terminals } from "./terminals";

export class TerminalsPane {
  readonly open = signal(false);
  /** The shown entry per tab. */
  readonly selected = signal<Readonly<Record<string, string>>>({});
  /** A shell the user just opened: its terminal takes the keyboard once it shows. */
  private focusNext: string | null = null;

  select(tabId: string, entryId: string): void {
    this.selected.value = { ...this.selected.peek(), [tabId]: entryId };
  }

  /** Opens a shell in the tab's folder and shows it. */
  newShell(terminals: Terminals, tab: ConversationTab): void {
    this.open.value = true;
    const entry = terminals.openShell(tab.id, tab.cwd);
    this.focusNext = entry.id;
    this.select(tab.id, entry.id);
  }

  /** Whether the terminal of `entryId` should take the focus now; asked once. */
  takeFocusRequest(entryId: string): boolean {
    if (this.focusNext !== entryId) return false;
    this.focusNext = null;
    return true;
  }

  /** The entry a tab shows: the chosen one while it is listed, else the newest. */
  shownEntry(tabId: string, entries: readonly TerminalEntry[]): TerminalEntry | undefined {
    const chosen = this.selected.value[tabId];
    return entries.find((e) => e.id === chosen) ?? entries[entries.length - 1];
  }
}

/** The neighbour of the shown entry, for the arrow keys. */
export function stepEntry(entries: readonly TerminalEntry[], current: string | undefined, delta: 1 | -1): TerminalEntry | undefined {
  if (entries.length === 0) return undefined;
  const i = entries.findIndex((e) => e.id === current);
  const next = i < 0 ? entries.length - 1 : Math.min(entries.length - 1, Math.max(0, i + delta));
  return entries[next];
}
