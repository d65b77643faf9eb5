// The session trace's timeline on a canvas: one lane per track, spans
// coloured by kind, failures outlined, unfinished spans fading out to the end,
// markers as ticks. Wheel or +/− zoom, drag or ←/→ pan, ↑/↓ walk the spans;
// the span under the cursor or in focus is described in a card.

import { memo } from "preact/compat";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { formatClock, formatCost, formatInt, formatMs, layoutTrace, panWindow, zoomWindow, type PlacedSpan, type TimeWindow, type TraceLayout } from "../../stats";
import type { Trace } from "../../stats";
import { STATS_TEXTS as T } from "./texts";

export const ROW_PX = 20;
const AXIS_PX = 22;
const LABEL_PX = 180;
const INDENT_PX = 12;

const KIND_COLOUR: Record<string, number> = { model: 1, tool: 2, background: 3, turn: 4, subagent: 5 };

export interface TimelineColours {
  text: string;
  muted: string;
  grid: string;
  danger: string;
  surface: string;
  kinds: string[];
}

function readColours(el: Element): TimelineColours {
  const s = getComputedStyle(el);
  const v = (name: string) => s.getPropertyValue(name).trim();
  return {
    text: v("--color-text"),
    muted: v("--color-muted"),
    grid: v("--color-border"),
    danger: v("--color-danger"),
    surface: v("--color-surface"),
    kinds: [1, 2, 3, 4, 5, 6].map((i) => v(`--chart-${i}`) || "#888"),
  };
}

/** Draws the lanes, spans and markers of a window; labels only where they fit (and when asked). */
export function drawTimeline(g: CanvasRenderingContext2D, layout: TraceLayout, view: TimeWindow, width: number, height: number, colours: TimelineColours, focus: number, labels = true): void {
  g.clearRect(0, 0, width, height);
  const plotW = Math.max(1, width - LABEL_PX);
  const scale = plotW / Math.max(1e-9, view.end - view.start);
  const xOf = (t: number) => LABEL_PX + (t - view.start) * scale;
  g.font = "11px sans-serif";
  g.textBaseline = "middle";
  // Lane bands and names.
  layout.lanes.forEach((lane, i) => {
    const y = AXIS_PX + lane.firstRow * ROW_PX;
    if (i > 0) {
      g.fillStyle = colours.grid;
      g.fillRect(0, y, width, 1);
    }
    if (labels) {
      g.fillStyle = colours.text;
      const name = lane.track.label || lane.track.id;
      g.fillText(name.length > 24 ? `${name.slice(0, 23)}…` : name, 4 + lane.depth * INDENT_PX, y + ROW_PX / 2);
    }
  });
  // Time axis: about one tick per 100 px.
  g.fillStyle = colours.muted;
  const ticks = Math.max(2, Math.floor(plotW / 110));
  for (let k = 0; k <= ticks; k++) {
    const t = view.start + ((view.end - view.start) * k) / ticks;
    const x = xOf(t);
    g.fillRect(x, AXIS_PX - 4, 1, height);
    if (labels) g.fillText(formatClock(t), Math.min(x + 2, width - 56), AXIS_PX / 2);
  }
  g.save();
  g.beginPath();
  g.rect(LABEL_PX, 0, plotW, height);
  g.clip();
  const spans = layout.spans;
  for (let i = 0; i < spans.length; i++) {
    const s = spans[i]!;
    if (s.end < view.start || s.start > view.end) continue;
    const x0 = xOf(s.start);
    const w = Math.max(1, (s.end - s.start) * scale);
    const y = AXIS_PX + s.row * ROW_PX + 2;
    const h = ROW_PX - 4;
    const colour = colours.kinds[(KIND_COLOUR[s.span.kind] ?? 6) - 1]!;
    g.globalAlpha = s.span.kind === "turn" ? 0.35 : s.unterminated ? 0.5 : 0.9;
    g.fillStyle = colour;
    g.fillRect(x0, y, w, h);
    g.globalAlpha = 1;
    if (s.unterminated) {
      // An open end: a dashed edge where the trace stops.
      g.fillStyle = colours.muted;
      for (let dy = 0; dy < h; dy += 4) g.fillRect(x0 + w - 1, y + dy, 1, 2);
    }
    if (s.error) {
      g.strokeStyle = colours.danger;
      g.lineWidth = 2;
      g.strokeRect(x0 + 1, y + 1, Math.max(1, w - 2), h - 2);
    }
    if (i === focus) {
      g.strokeStyle = colours.text;
      g.lineWidth = 2;
      g.strokeRect(x0 - 1, y - 1, w + 2, h + 2);
    }
    if (labels && w > 40) {
      g.fillStyle = colours.text;
      const room = Math.floor((w - 6) / 6);
      const label = s.span.label.length > room ? `${s.span.label.slice(0, Math.max(1, room - 1))}…` : s.span.label;
      g.fillText(label, Math.max(x0, LABEL_PX) + 3, y + h / 2);
    }
  }
  for (const m of layout.markers) {
    if (m.time < view.start || m.time > view.end) continue;
    const lane = layout.lanes[m.lane]!;
    const x = xOf(m.time);
    g.fillStyle = colours.danger;
    g.fillRect(x, AXIS_PX + lane.firstRow * ROW_PX, 1, lane.rows * ROW_PX);
    g.beginPath();
    g.moveTo(x - 4, AXIS_PX + lane.firstRow * ROW_PX);
    g.lineTo(x + 4, AXIS_PX + lane.firstRow * ROW_PX);
    g.lineTo(x, AXIS_PX + lane.firstRow * ROW_PX + 6);
    g.fill();
  }
  g.restore();
}

/** The span under a point of the canvas, or -1. */
export function spanAt(layout: TraceLayout, view: TimeWindow, width: number, x: number, y: number): number {
  if (x < LABEL_PX) return -1;
  const row = Math.floor((y - AXIS_PX) / ROW_PX);
  const t = view.start + ((x - LABEL_PX) / Math.max(1, width - LABEL_PX)) * (view.end - view.start);
  const slack = (3 / Math.max(1, width - LABEL_PX)) * (view.end - view.start);
  let best = -1;
  layout.spans.forEach((s, i) => {
    if (s.row === row && s.start - slack <= t && t <= s.end + slack) best = i;
  });
  return best;
}

/** The marker under a point of the canvas, or -1. */
export function markerAt(layout: TraceLayout, view: TimeWindow, width: number, x: number, y: number): number {
  if (x < LABEL_PX) return -1;
  const row = Math.floor((y - AXIS_PX) / ROW_PX);
  const scale = Math.max(1, width - LABEL_PX) / Math.max(1e-9, view.end - view.start);
  return layout.markers.findIndex((m) => {
    const lane = layout.lanes[m.lane]!;
    return row >= lane.firstRow && row < lane.firstRow + lane.rows && Math.abs(LABEL_PX + (m.time - view.start) * scale - x) <= 4;
  });
}

function MarkerCard({ placed }: { placed: TraceLayout["markers"][number] }) {
  return (
    <div class="card span-card" role="status" data-marker={placed.marker.kind}>
      <div class="card-title">{placed.marker.label || placed.marker.kind}</div>
      <dl class="span-facts">
        <div>
          <dt class="muted">{T.kind}</dt>
          <dd>{T.markerKinds[placed.marker.kind] ?? placed.marker.kind}</dd>
        </div>
        <div>
          <dt class="muted">{T.when}</dt>
          <dd>{formatClock(placed.time)}</dd>
        </div>
      </dl>
    </div>
  );
}

function SpanCard({ placed }: { placed: PlacedSpan }) {
  const s = placed.span;
  const facts: [string, string][] = [
    [T.kind, T.kinds[s.kind] ?? s.kind],
    [T.start, formatClock(placed.start)],
    [T.duration, placed.unterminated ? T.unterminated : formatMs(placed.end - placed.start)],
  ];
  if (s.model) facts.push([T.model, s.model]);
  if (s.tokens !== undefined) facts.push([T.tokens, formatInt(s.tokens)]);
  if (s.cost !== undefined) facts.push([T.cost, formatCost(s.cost)]);
  if (s.ttft !== undefined) facts.push([T.ttft, formatMs(s.ttft)]);
  return (
    <div class="card span-card" role="status" data-span={s.id}>
      <div class="card-title">
        {s.label}
        {placed.error && <span class="badge badge-danger">{T.failed}</span>}
        {placed.unterminated && <span class="badge badge-warning">{T.unterminated}</span>}
      </div>
      {s.detail && <p class="span-detail">{s.detail}</p>}
      <dl class="span-facts">
        {facts.map(([k, v]) => (
          <div key={k}>
            <dt class="muted">{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}

export function Timeline({ trace }: { trace: Trace }) {
  const layout = useMemo(() => layoutTrace(trace), [trace]);
  const bounds = useMemo(() => ({ start: layout.start, end: Math.max(layout.end, layout.start + 1) }), [layout]);
  const [view, setView] = useState<TimeWindow>(bounds);
  const [focus, setFocus] = useState(-1);
  const [hover, setHover] = useState(-1);
  const [hoverMarker, setHoverMarker] = useState(-1);
  const [asTable, setAsTable] = useState(false);
  const canvas = useRef<HTMLCanvasElement>(null);
  const drag = useRef<{ x: number; view: TimeWindow } | null>(null);
  const height = AXIS_PX + layout.rowCount * ROW_PX + 4;

  // A new trace (its etag changed) keeps the zoom when it still fits.
  useEffect(() => {
    setView((v) => (v.start >= bounds.start && v.end <= bounds.end && v.end > v.start ? v : bounds));
    setFocus(-1);
  }, [bounds]);

  // The colours are read once per trace and scheme, not on every frame.
  const colours = useRef<TimelineColours | null>(null);
  useEffect(() => {
    colours.current = null;
  }, [layout]);
  useEffect(() => {
    // A change of scheme repaints with the new colours.
    const watch = new MutationObserver(() => {
      colours.current = null;
      setView((v) => ({ ...v }));
    });
    watch.observe(document.documentElement, { attributes: true, attributeFilter: ["data-scheme"] });
    return () => watch.disconnect();
  }, []);

  // Scheduled as soon as the view changed, so the frame after a wheel step shows it.
  useLayoutEffect(() => {
    const el = canvas.current;
    if (!el || asTable) return;
    let frame = 0;
    const paint = () => {
      frame = 0;
      const width = el.parentElement?.clientWidth ?? 800;
      const ratio = window.devicePixelRatio || 1;
      if (el.width !== Math.round(width * ratio) || el.height !== Math.round(height * ratio)) {
        el.width = Math.round(width * ratio);
        el.height = Math.round(height * ratio);
        el.style.width = `${width}px`;
        el.style.height = `${height}px`;
      }
      const g = el.getContext("2d");
      if (!g) return;
      g.setTransform(ratio, 0, 0, ratio, 0, 0);
      colours.current ??= readColours(el);
      drawTimeline(g, layout, view, width, height, colours.current, focus >= 0 ? focus : hover);
    };
    frame = requestAnimationFrame(paint);
    const resize = new ResizeObserver(() => {
      if (!frame) frame = requestAnimationFrame(paint);
    });
    if (el.parentElement) resize.observe(el.parentElement);
    return () => {
      resize.disconnect();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [layout, view, focus, hover, height, asTable]);

  const timeAt = (clientX: number): number => {
    const el = canvas.current!;
    const rect = el.getBoundingClientRect();
    const share = (clientX - rect.left - LABEL_PX) / Math.max(1, rect.width - LABEL_PX);
    return view.start + Math.min(1, Math.max(0, share)) * (view.end - view.start);
  };

  const onWheel = (e: WheelEvent) => {
    e.preventDefault();
    if (e.shiftKey || Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
      const delta = ((e.deltaX || e.deltaY) / 500) * (view.end - view.start);
      setView(panWindow(view, delta, bounds));
    } else setView(zoomWindow(view, timeAt(e.clientX), e.deltaY > 0 ? 1.25 : 0.8, bounds));
  };

  const focusSpan = (i: number) => {
    if (layout.spans.length === 0) return;
    const next = Math.max(0, Math.min(layout.spans.length - 1, i));
    setFocus(next);
    const s = layout.spans[next]!;
    // Bring the span into the window, keeping the zoom.
    if (s.start < view.start || s.start > view.end) {
      const width = view.end - view.start;
      setView(panWindow(view, s.start - width * 0.1 - view.start, bounds));
    }
  };

  const onKey = (e: KeyboardEvent) => {
    const width = view.end - view.start;
    const centre = view.start + width / 2;
    const anchor = focus >= 0 ? layout.spans[focus]!.start : centre;
    let handled = true;
    if (e.key === "+" || e.key === "=") setView(zoomWindow(view, anchor, 0.5, bounds));
    else if (e.key === "-" || e.key === "_") setView(zoomWindow(view, anchor, 2, bounds));
    else if (e.key === "ArrowLeft") setView(panWindow(view, -width * 0.2, bounds));
    else if (e.key === "ArrowRight") setView(panWindow(view, width * 0.2, bounds));
    else if (e.key === "ArrowDown") focusSpan(focus + 1);
    else if (e.key === "ArrowUp") focusSpan(focus < 0 ? 0 : focus - 1);
    else if (e.key === "0" || e.key === "Home") setView(bounds);
    else if (e.key === "Escape" && focus >= 0) setFocus(-1);
    else handled = false;
    if (handled) e.preventDefault();
  };

  const onDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    drag.current = { x: e.clientX, view };
  };
  const onMove = (e: MouseEvent) => {
    const el = canvas.current;
    if (!el) return;
    const rect = el.getBoundingClientRect();
    if (drag.current) {
      const d = drag.current;
      const dt = ((d.x - e.clientX) / Math.max(1, rect.width - LABEL_PX)) * (d.view.end - d.view.start);
      setView(panWindow(d.view, dt, bounds));
      return;
    }
    const marker = markerAt(layout, view, rect.width, e.clientX - rect.left, e.clientY - rect.top);
    setHoverMarker(marker);
    setHover(marker >= 0 ? -1 : spanAt(layout, view, rect.width, e.clientX - rect.left, e.clientY - rect.top));
  };
  const onUp = () => {
    drag.current = null;
  };

  const shown = focus >= 0 ? layout.spans[focus] : hover >= 0 ? layout.spans[hover] : undefined;

  return (
    <figure class="card chart timeline" data-chart="trace" data-points={layout.spans.length} data-lanes={layout.lanes.length}>
      <figcaption class="chart-head">
        <span class="card-title">{T.trace}</span>
        <span class="muted timeline-help">{T.zoomHelp}</span>
        <button type="button" class="btn btn-sm btn-ghost" aria-pressed={asTable} onClick={() => setAsTable(!asTable)}>
          {asTable ? T.showChart : T.showTable}
        </button>
      </figcaption>
      {!asTable && (
        <>
          <ul class="timeline-legend" aria-hidden="true">
            {Object.entries(KIND_COLOUR).map(([kind, n]) => (
              <li key={kind}>
                <span class="timeline-swatch" style={`background: var(--chart-${n})`} />
                {T.kinds[kind] ?? kind}
              </li>
            ))}
            <li>
              <span class="timeline-swatch timeline-swatch-error" />
              {T.failed}
            </li>
            <li>
              <span class="timeline-swatch timeline-swatch-marker" />
              {T.markers}
            </li>
          </ul>
          <div class="timeline-plot">
            <canvas
              ref={canvas}
              tabIndex={0}
              role="img"
              aria-label={T.traceLabel(layout.lanes.length, layout.spans.length)}
              onWheel={onWheel}
              onKeyDown={onKey}
              onMouseDown={onDown}
              onMouseMove={onMove}
              onMouseUp={onUp}
              onMouseLeave={() => {
                onUp();
                setHover(-1);
                setHoverMarker(-1);
              }}
              onBlur={() => setFocus(-1)}
            />
          </div>
          <div class="span-card-slot" aria-live="polite">
            {shown ? <SpanCard placed={shown} /> : hoverMarker >= 0 && layout.markers[hoverMarker] ? <MarkerCard placed={layout.markers[hoverMarker]!} /> : null}
          </div>
        </>
      )}
      <TraceTable layout={layout} visible={asTable} />
    </figure>
  );
}

// Memoised: the table of every span is built once per trace, not on each
// frame of zooming or panning.
const TraceTable = memo(function TraceTable({ layout, visible }: { layout: TraceLayout; visible: boolean }) {
  return (
    <div class={visible ? "chart-table" : "sr-only"}>
      <table class="stats-table">
        <caption class="sr-only">{T.trace}</caption>
        <thead>
          <tr>
            <th scope="col">{T.track}</th>
            <th scope="col">{T.kind}</th>
            <th scope="col">{T.nameColumn}</th>
            <th scope="col">{T.start}</th>
            <th scope="col" class="num">
              {T.duration}
            </th>
            <th scope="col" class="num">
              {T.tokens}
            </th>
            <th scope="col" class="num">
              {T.cost}
            </th>
          </tr>
        </thead>
        <tbody>
          {layout.spans.map((p) => (
            <tr key={`${p.lane}:${p.span.id}:${p.start}`}>
              <td>{layout.lanes[p.lane]!.track.label}</td>
              <td>
                {T.kinds[p.span.kind] ?? p.span.kind}
                {p.error ? ` · ${T.failed}` : ""}
              </td>
              <td>{p.span.label}</td>
              <td>{formatClock(p.start)}</td>
              <td class="num">{p.unterminated ? T.unterminated : formatMs(p.end - p.start)}</td>
              <td class="num">{p.span.tokens !== undefined ? formatInt(p.span.tokens) : ""}</td>
              <td class="num">{p.span.cost !== undefined ? formatCost(p.span.cost) : ""}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
});
