// A list of fixed-height rows that renders only the rows in view plus a
// margin, so thousands of entries scroll as lightly as a few.

import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { fixedRowWindow } from "../windowing";

export const ROW_PX = 44;
const OVERSCAN_ROWS = 8;

export function WindowedList<T>(props: { items: readonly T[]; itemKey: (item: T) => string; row: (item: T) => ComponentChildren; label: string; maxRows: number }) {
  const body = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 0 });
  useLayoutEffect(() => {
    const el = body.current;
    if (!el) return;
    let frame = 0;
    const read = () => {
      frame = 0;
      setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
    };
    const onScroll = () => {
      if (frame === 0) frame = requestAnimationFrame(read);
    };
    read();
    el.addEventListener("scroll", onScroll, { passive: true });
    const resize = typeof ResizeObserver === "undefined" ? undefined : new ResizeObserver(onScroll);
    resize?.observe(el);
    return () => {
      el.removeEventListener("scroll", onScroll);
      resize?.disconnect();
      if (frame !== 0) cancelAnimationFrame(frame);
    };
  }, []);
  const { items } = props;
  // Before the first measure, enough rows for any sensible height.
  const { start, end } = fixedRowWindow(items.length, view.top, view.height || ROW_PX * 12, ROW_PX, OVERSCAN_ROWS);
  const shown = items.slice(start, end);
  return (
    <div class="wizard-list-body" ref={body} role="list" aria-label={props.label} data-rows={items.length} style={{ height: `${Math.max(1, Math.min(items.length, props.maxRows)) * ROW_PX + 2}px` }}>
      <div class="wizard-list-space" style={{ height: `${items.length * ROW_PX}px` }}>
        <div class="wizard-list-window" style={{ transform: `translateY(${start * ROW_PX}px)` }}>
          {shown.map((item) => (
            <div key={props.itemKey(item)} role="listitem" class="wizard-row-slot">
              {props.row(item)}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
