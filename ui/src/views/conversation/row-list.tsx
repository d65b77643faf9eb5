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

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    let changed = false;
    for (const child of Array.from(el.querySelectorAll<HTMLElement>("[data-row-id]"))) {
      const id = child.dataset.rowId!;
      const h = child.offsetHeight;
      if (h > 0 && heights.current.get(id) !== h) {
        heights.current.set(id, h);
        changed = true;
      }
    }
    if (stick.current) el.scrollTop = el.scrollHeight;
    if (changed) setMeasured((n) => n + 1);
  });

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    opening.current = false;
    stick.current = el.scrollTop + el.clientHeight >= el.scrollHeight - 48;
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
