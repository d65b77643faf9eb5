// The scrolling list of a conversation's rows: only the rows in view are
// rendered, and the list keeps to the bottom while the user has not scrolled up.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Row } from "../../conversation/types";
import { RowPlace, RowView } from "./rows";
import { ESTIMATED_ROW_PX, rowWindow } from "../windowing";

/** The height the list is assumed to have until it is measured. */
const OPENING_VIEW_PX = 800;

/** `folder` and `home` (when known) let tool rows show paths from the conversation's folder. */
export function RowList({ items, tabId, folder, home }: { items: Row[]; tabId: string; folder?: string; home?: string | undefined }) {
  const place = useMemo(() => ({ folder, home }), [folder, home]);
  const scroller = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const stick = useRef(true);
  const opening = useRef(true);
  const [view, setView] = useState({ top: 0, height: OPENING_VIEW_PX });
  const [, setMeasured] = useState(0);

  const sizes = items.map((r) => heights.current.get(r.id) ?? ESTIMATED_ROW_PX);
  // Until its first scroll the list shows its end: opened (or filled by a
  // history that arrives) at the top, it would build the rows above the end
  // only to drop them once the scroll to the end is seen.
  const top = opening.current && stick.current ? Math.max(0, sizes.reduce((a, b) => a + b, 0) - view.height) : view.top;
  const win = rowWindow(sizes, top, view.height);

  useEffect(() => {
    stick.current = true;
  }, [tabId]);

  /** Reads the rendered rows' heights and, while following, keeps to the end. */
  const measure = (el: HTMLDivElement) => {
    let changed = false;
    for (const child of Array.from(el.querySelectorAll<HTMLElement>("[data-row-id]"))) {
      const id = child.dataset.rowId!;
      const h = child.offsetHeight;
      if (h > 0 && heights.current.get(id) !== h) {
        heights.current.set(id, h);
        changed = true;
      }
    }
    if (stick.current) pin(el);
    if (changed) setMeasured((n) => n + 1);
  };
  const lastTop = useRef(0);
  const pin = (el: HTMLDivElement) => {
    el.scrollTop = el.scrollHeight;
    lastTop.current = el.scrollTop;
  };

  // A row that grows after it was drawn (an image that gets its height once
  // it has loaded, a code block highlighted later) changes no state: its
  // growth is seen here, so a list that follows the end stays there.
  const rowSizes = useRef<ResizeObserver | null>(null);
  const watched = useRef(new Set<HTMLElement>());
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (!rowSizes.current && typeof ResizeObserver !== "undefined") rowSizes.current = new ResizeObserver(() => measure(el));
    const sizes = rowSizes.current;
    if (sizes) {
      // Rows scrolled out of the window are let go.
      for (const row of watched.current) {
        if (row.isConnected) continue;
        sizes.unobserve(row);
        watched.current.delete(row);
      }
      for (const row of Array.from(el.querySelectorAll<HTMLElement>("[data-row-id]"))) {
        if (watched.current.has(row)) continue;
        sizes.observe(row);
        watched.current.add(row);
      }
    }
    measure(el);
  });
  useEffect(() => () => rowSizes.current?.disconnect(), []);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    opening.current = false;
    const atEnd = el.scrollTop + el.clientHeight >= el.scrollHeight - 48;
    // Only the user's scroll upwards stops the following: content that grew
    // under a list kept at the end moves no scroll position.
    if (atEnd) stick.current = true;
    else if (el.scrollTop < lastTop.current - 1) stick.current = false;
    lastTop.current = el.scrollTop;
    setView({ top: el.scrollTop, height: el.clientHeight });
  };

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    setView({ top: el.scrollTop, height: el.clientHeight });
    const ro = new ResizeObserver(() => setView({ top: el.scrollTop, height: el.clientHeight }));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  return (
    <RowPlace.Provider value={place}>
      <div class="rows" ref={scroller} onScroll={onScroll} data-row-count={items.length}>
        <div style={{ height: `${win.before}px` }} />
        {items.slice(win.start, win.end).map((r) => (
          <div key={r.id} class={`row row-${r.kind}`} data-row-id={r.id} data-row-kind={r.kind} data-status={r.kind === "tool" ? r.status : undefined}>
            <RowView row={r} />
          </div>
        ))}
        <div style={{ height: `${win.after}px` }} />
      </div>
    </RowPlace.Provider>
  );
}
