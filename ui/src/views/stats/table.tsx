// Tables of the statistics views: a plain one for short lists, and a windowed
// one for long lists of requests, which renders only the rows in view. Rows
// that open something take the focus and open with Enter.

import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { fixedRowWindow } from "../windowing";

export interface Column<R> {
  label: string;
  value: (row: R) => ComponentChildren;
  num?: boolean;
  /** Extra class of the cell. */
  class?: string;
}

function openKeys(open: () => void) {
  return (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      open();
    }
  };
}

/** Arrow keys move between the rows of a table. */
function moveFocus(e: KeyboardEvent): void {
  if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
  const row = (e.target as HTMLElement).closest("tr");
  const next = (e.key === "ArrowDown" ? row?.nextElementSibling : row?.previousElementSibling) as HTMLElement | null | undefined;
  if (next && next.tabIndex >= 0) {
    e.preventDefault();
    next.focus();
  }
}

export function DataTable<R>(props: { caption: string; columns: Column<R>[]; rows: readonly R[]; rowKey: (row: R, i: number) => string; onOpen?: (row: R) => void; name?: string }) {
  const { columns, rows, onOpen } = props;
  return (
    <div class="card table-card" data-table={props.name ?? props.caption}>
      <table class="stats-table" data-rows={rows.length}>
        <caption class="table-caption">{props.caption}</caption>
        <thead>
          <tr>
            {columns.map((c) => (
              <th scope="col" key={c.label} class={c.num ? "num" : undefined}>
                {c.label}
              </th>
            ))}
          </tr>
        </thead>
        <tbody onKeyDown={onOpen ? moveFocus : undefined}>
          {rows.map((r, i) => (
            <tr
              key={props.rowKey(r, i)}
              class={onOpen ? "row-open" : undefined}
              tabIndex={onOpen ? 0 : undefined}
              onClick={onOpen ? () => onOpen(r) : undefined}
              onKeyDown={onOpen ? openKeys(() => onOpen(r)) : undefined}
            >
              {columns.map((c) => (
                <td key={c.label} class={[c.num ? "num" : "", c.class ?? ""].join(" ").trim() || undefined}>
                  {c.value(r)}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export const WINDOW_ROW_PX = 30;
const OVERSCAN_ROWS = 12;

export function WindowedTable<R>(props: { caption: string; columns: Column<R>[]; rows: readonly R[]; rowKey: (row: R) => string; onOpen: (row: R) => void; name: string; height?: number }) {
  const { columns, rows, onOpen } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: props.height ?? 480 });
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const update = () => setView({ top: el.scrollTop, height: el.clientHeight });
    update();
    const resize = new ResizeObserver(update);
    resize.observe(el);
    return () => resize.disconnect();
  }, []);
  const { start, end } = fixedRowWindow(rows.length, view.top, view.height, WINDOW_ROW_PX, OVERSCAN_ROWS);
  const template = `grid-template-columns: ${columns.map((c) => (c.num ? "minmax(70px, 0.6fr)" : "minmax(90px, 1fr)")).join(" ")}`;
  const keys = (e: KeyboardEvent, i: number) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      onOpen(rows[i]!);
      return;
    }
    const to = e.key === "ArrowDown" ? i + 1 : e.key === "ArrowUp" ? i - 1 : e.key === "PageDown" ? i + 15 : e.key === "PageUp" ? i - 15 : -2;
    if (to === -2) return;
    e.preventDefault();
    const target = Math.max(0, Math.min(rows.length - 1, to));
    const el = scroller.current;
    if (!el) return;
    // Bring the row into the window first, then focus it once rendered.
    const top = target * WINDOW_ROW_PX;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + WINDOW_ROW_PX > el.scrollTop + el.clientHeight) el.scrollTop = top + WINDOW_ROW_PX - el.clientHeight;
    setView({ top: el.scrollTop, height: el.clientHeight });
    requestAnimationFrame(() => (el.querySelector(`[data-index="${target}"]`) as HTMLElement | null)?.focus());
  };
  return (
    <div class="card table-card" data-table={props.name}>
      <div class="card-title table-caption" id={`${props.name}-caption`}>
        {props.caption}
      </div>
      <div role="table" aria-labelledby={`${props.name}-caption`} aria-rowcount={rows.length + 1} class="wtable" data-rows={rows.length}>
        <div role="row" class="wtable-head" style={template} aria-rowindex={1}>
          {columns.map((c) => (
            <span role="columnheader" key={c.label} class={c.num ? "num" : undefined}>
              {c.label}
            </span>
          ))}
        </div>
        <div
          ref={scroller}
          class="wtable-body"
          style={props.height ? `height:${props.height}px` : undefined}
          onScroll={(e) => setView({ top: (e.currentTarget as HTMLElement).scrollTop, height: (e.currentTarget as HTMLElement).clientHeight })}
        >
          <div style={`height:${rows.length * WINDOW_ROW_PX}px;position:relative`}>
            {rows.slice(start, end).map((r, k) => {
              const i = start + k;
              return (
                <div
                  role="row"
                  key={props.rowKey(r)}
                  data-index={i}
                  aria-rowindex={i + 2}
                  tabIndex={0}
                  class="wtable-row row-open"
                  style={`${template};top:${i * WINDOW_ROW_PX}px`}
                  onClick={() => onOpen(r)}
                  onKeyDown={(e) => keys(e, i)}
                >
                  {columns.map((c) => (
                    <span role="cell" key={c.label} class={[c.num ? "num" : "", c.class ?? ""].join(" ").trim() || undefined}>
                      {c.value(r)}
                    </span>
                  ))}
                </div>
              );
            })}
          </div>
        </div>
      </div>
    </div>
  );
}

export function Figure({ label, value, tone }: { label: string; value: ComponentChildren; tone?: "danger" | "warning" }) {
  return (
    <div class={`card figure${tone ? ` figure-${tone}` : ""}`}>
      <div class="figure-label muted">{label}</div>
      <div class="figure-value">{value}</div>
    </div>
  );
}
