// Drawing the session trace's timeline on a canvas: one lane per track,
// spans coloured by kind, failures outlined, unfinished spans fading out to
// the end, markers as ticks; and what lies under a point of it.

import { formatClock, type TimeWindow, type TraceLayout } from "../../stats";
import { STATS_TEXTS as T } from "./texts";

export const ROW_PX = 20;
const AXIS_PX = 22;
/** The lane names' column, left of the plot. */
export const LABEL_PX = 180;
const INDENT_PX = 12;

/** Each span kind's chart colour (--chart-N); other kinds take the sixth. */
export const KIND_COLOUR: Record<string, number> = { model: 1, tool: 2, background: 3, turn: 4, subagent: 5 };

export interface TimelineColours {
  text: string;
  muted: string;
  grid: string;
  danger: string;
  surface: string;
  kinds: string[];
}

export function readColours(el: Element): TimelineColours {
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

/** The canvas height that holds every row of a layout. */
export function timelineHeight(layout: TraceLayout): number {
  return AXIS_PX + layout.rowCount * ROW_PX + 4;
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
      const name = T.trackName(lane.track);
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
