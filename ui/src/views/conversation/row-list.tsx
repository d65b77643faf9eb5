// The scrolling list of a conversation's rows: only the rows in view are
// rendered, and the list keeps to the bottom while the user has not scrolled up.

import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { Row } from "../../conversation/types";
import { RowView } from "./rows";
import { ESTIMATED_ROW_PX, rowWindow } from "./windowing";

export function RowList({ items, tabId }: { items: Row[]; tabId: string }) {
  const scroller = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const stick = useRef(true);
  const [view, setView] = useState({ top: 0, height: 800 });
  const [, setMeasured] = useState(0);

  const sizes = items.map((r) => heights.current.get(r.id) ?? ESTIMATED_ROW_PX);
  const win = rowWindow(sizes, view.top, view.height);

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
    <div class="rows" ref={scroller} onScroll={onScroll} data-row-count={items.length}>
      <div style={{ height: `${win.before}px` }} />
      {items.slice(win.start, win.end).map((r) => (
        <div key={r.id} class={`row row-${r.kind}`} data-row-id={r.id} data-row-kind={r.kind} data-status={r.kind === "tool" ? r.status : undefined}>
          <RowView row={r} />
        </div>
      ))}
      <div style={{ height: `${win.after}px` }} />
    </div>
  );
}
