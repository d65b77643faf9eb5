// A view that opens over or in place of another (the statistics, the side
// question) gives the keyboard back to what opened it when it goes: without
// this, closing it with its × or Esc leaves the focus on the page body.

import { useEffect, useRef } from "preact/hooks";

export function useReturnFocus(ref: { current: HTMLElement | null }): void {
  // Read while the view first renders, before it moves the focus itself.
  const opener = useRef<Element | null>(typeof document === "undefined" ? null : document.activeElement);
  useEffect(() => {
    const box = ref.current;
    return () => {
      const at = document.activeElement;
      const lost = !at || at === document.body || (box?.contains(at) ?? false);
      const to = opener.current;
      if (lost && to instanceof HTMLElement && to.isConnected && to !== document.body) to.focus();
    };
  }, [ref]);
}
