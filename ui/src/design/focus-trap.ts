// Keeps the keyboard inside an open dialog: Tab and Shift+Tab go round its
// controls, focus that lands outside comes back, and when the dialog goes the
// focus returns to where it was before it opened. Only the newest open
// dialog holds the keyboard (a dialog over another).

import { useEffect } from "preact/hooks";

const FOCUSABLE = "a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex='-1']), [contenteditable='true']";

const open: HTMLElement[] = [];

/** The controls Tab reaches inside `box`, in order: shown ones only. */
export function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && el.getClientRects().length > 0);
}

/** Where Tab (or Shift+Tab with `back`) goes from `at` inside a dialog's controls; null to let it be. */
export function nextInside(items: readonly HTMLElement[], at: Element | null, back: boolean): HTMLElement | null {
  if (items.length === 0) return null;
  const i = at ? items.indexOf(at as HTMLElement) : -1;
  if (i < 0) return back ? items[items.length - 1]! : items[0]!;
  if (back && i === 0) return items[items.length - 1]!;
  if (!back && i === items.length - 1) return items[0]!;
  return null;
}

export function useFocusTrap(ref: { current: HTMLElement | null }, active = true): void {
  useEffect(() => {
    const box = ref.current;
    if (!box || !active) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    open.push(box);
    if (!box.contains(document.activeElement)) box.focus();
    const mine = () => open[open.length - 1] === box;
    const onKey = (e: KeyboardEvent) => {
      if (!mine() || (e.key !== "Tab" && e.code !== "Tab") || e.ctrlKey || e.altKey || e.metaKey) return;
      const at = document.activeElement;
      // From the dialog itself Tab goes on by itself to its first control (and shows the ring).
      if (at === box && !e.shiftKey) return;
      const to = nextInside(focusables(box), at !== box && box.contains(at) ? at : null, e.shiftKey);
      if (!to) return;
      e.preventDefault();
      to.focus();
    };
    const onFocusIn = (e: FocusEvent) => {
      if (!mine() || box.contains(e.target as Node)) return;
      (focusables(box)[0] ?? box).focus();
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
      open.splice(open.indexOf(box) >>> 0, 1);
      if (before?.isConnected) before.focus();
    };
  }, [ref, active]);
}
