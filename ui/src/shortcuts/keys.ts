// The window's keyboard shortcuts for tabs and the composer. They work with
// the focus anywhere in the window, except that a key a terminal or the
// editor takes for itself stays there: inside a terminal only the tab
// switches act (Ctrl+W, Ctrl+T and Ctrl+L belong to the shell), and a key the
// editor has already handled is left alone.

import type { KeyLike } from "../terminals/keys";

export type WindowShortcut = "newConversation" | "closeTab" | "nextTab" | "previousTab" | "focusComposer";

export interface ShortcutKey extends KeyLike {
  defaultPrevented?: boolean;
}

/** Where the key was typed: a terminal owns nearly every key. */
export type KeyPlace = "terminal" | "page";

const LETTERS: Record<string, WindowShortcut> = { t: "newConversation", w: "closeTab", l: "focusComposer" };

/** The letter of a chord whatever the layout's shift state: "KeyT" or "t"/"T" both give "t". */
function letter(e: ShortcutKey): string {
  if (e.code && /^Key[A-Z]$/.test(e.code)) return e.code.slice(3).toLowerCase();
  return e.key.length === 1 ? e.key.toLowerCase() : "";
}

export function windowShortcut(e: ShortcutKey, place: KeyPlace): WindowShortcut | null {
  if (!e.ctrlKey || e.altKey || e.metaKey || e.defaultPrevented) return null;
  // With Shift held the Tab key may come as another key name (GTK's "left tab"): its code says Tab.
  if (e.key === "Tab" || e.code === "Tab") return e.shiftKey ? "previousTab" : "nextTab";
  if (place === "terminal" || e.shiftKey) return null;
  return LETTERS[letter(e)] ?? null;
}

/** The tab after (or before) `current` in `ids`, going round; none when there is only one. */
export function neighbourTab(ids: readonly string[], current: string | null, delta: 1 | -1): string | undefined {
  if (ids.length === 0) return undefined;
  const at = current ? ids.indexOf(current) : -1;
  if (at < 0) return ids[delta === 1 ? 0 : ids.length - 1];
  const next = ids[(at + delta + ids.length) % ids.length];
  return next === current ? undefined : next;
}
