// The "/" menu's state: it opens while the box starts with "/", reads the
// agent's commands the first time, filters them by what follows the "/", and
// walks them with the arrows.

import { useEffect, useState } from "preact/hooks";
import { filterCommands, menuQuery, type MenuCommand } from "../../engine/slash-commands";
import type { ConversationTab } from "../../state/tab";
import { useApp } from "../app-context";

export interface CommandMenuState {
  open: boolean;
  items: MenuCommand[] | undefined;
  selected: number;
  /** The menu shows again for the text as it is (typing, sending, picking). */
  reopen(): void;
  /** Handles a key meant for the menu; false leaves it to the box. */
  handleKey(e: KeyboardEvent, pick: (c: MenuCommand) => void): boolean;
}

export function useCommandMenu(tab: ConversationTab, text: string): CommandMenuState {
  const app = useApp();
  const [commands, setCommands] = useState<MenuCommand[] | undefined>();
  const [selected, setSelected] = useState(0);
  const [closed, setClosed] = useState(false);
  const query = closed ? undefined : menuQuery(text);
  const open = query !== undefined && !tab.readOnly;
  const items = commands && query !== undefined ? filterCommands(commands, query) : undefined;
  useEffect(() => {
    if (!open || commands) return;
    let live = true;
    app.conversations.commands(tab.id).then(
      (list) => live && setCommands(list),
      () => live && setCommands([]),
    );
    return () => {
      live = false;
    };
  }, [open, tab.id]);
  useEffect(() => setSelected(0), [query]);

  const handleKey = (e: KeyboardEvent, pick: (c: MenuCommand) => void): boolean => {
    if (!open || !items || e.isComposing) return false;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const n = items.length;
      if (n) setSelected((i) => (i + (e.key === "ArrowDown" ? 1 : n - 1)) % n);
      return true;
    }
    if ((e.key === "Enter" || e.key === "Tab") && !e.shiftKey && items[selected]) {
      e.preventDefault();
      pick(items[selected]!);
      return true;
    }
    if (e.key === "Escape") {
      e.preventDefault();
      setClosed(true);
      return true;
    }
    return false;
  };
  return { open, items, selected, reopen: () => setClosed(false), handleKey };
}
