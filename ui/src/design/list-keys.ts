// The keys of a list that opens from a button: the highlighted entry and the
// keys that move it, choose it or shut the list. The list keeps the focus while
// open, so its own handler takes the keys.

import { useRef, useState } from "preact/hooks";

export interface ListKeyActions {
  /** Entries in the list. */
  count: number;
  /** The entry the list opens on: the current one, or the first. */
  start: number;
  /** Shows the list; the highlight is already on `start`. */
  open: () => void;
  choose: (index: number) => void;
  /** Shuts the list; `refocus`: the focus goes back to the button. */
  close: (refocus: boolean) => void;
}

export interface ListKeys {
  /** The highlighted entry. */
  active: number;
  /** Moves the highlight, kept inside the list. */
  setActive: (index: number) => void;
  /** Opens the list on `start`, highlighted. */
  show: () => void;
  onButtonKey: (e: KeyboardEvent) => void;
  onListKey: (e: KeyboardEvent) => void;
}

export function useListKeys(actions: ListKeyActions): ListKeys {
  const { count } = actions;
  const [active, setShownActive] = useState(0);
  // Keys can come faster than renders: each move starts from the last one.
  const activeNow = useRef(0);
  const setActive = (index: number) => {
    const at = Math.max(0, Math.min(index, count - 1));
    activeNow.current = at;
    setShownActive(at);
  };
  const show = () => {
    setActive(actions.start);
    actions.open();
  };
  const onButtonKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp" || e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      show();
    }
  };
  const onListKey = (e: KeyboardEvent) => {
    const at = activeNow.current;
    const moves: Record<string, number> = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: count - 1 };
    if (e.key in moves) {
      setActive(moves[e.key]!);
    } else if (e.key === "Enter" || e.key === " ") {
      actions.choose(at);
    } else if (e.key === "Escape") {
      actions.close(true);
    } else if (e.key === "Tab") {
      actions.close(false);
      return;
    } else {
      return;
    }
    e.preventDefault();
    // Esc here must not also close the window or dialog around the list.
    e.stopPropagation();
  };
  return { active, setActive, show, onButtonKey, onListKey };
}
