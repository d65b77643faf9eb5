// The session trace laid out for drawing: one lane per track ("Main" first,
// each sub-agent's track right under the track that started it), spans that
// overlap inside a track on rows of their own, and spans that never ended
// drawn to the end of the trace.

import type { Trace, TraceMarker, TraceSpan, TraceTrack } from "./types";

export interface Lane {
  track: TraceTrack;
  /** Nesting level: 0 for the main track, 1 for its sub-agents, … */
  depth: number;
  /** First row of the lane among all rows, and how many it has (at least 1). */
  firstRow: number;
  rows: number;
}

export interface PlacedSpan {
  span: TraceSpan;
  lane: number;
  /** Row among all rows of the trace. */
  row: number;
  start: number;
  end: number;
  unterminated: boolean;
  error: boolean;
}

export interface PlacedMarker {
  marker: TraceMarker;
  lane: number;
  time: number;
}

export interface TraceLayout {
  lanes: Lane[];
  spans: PlacedSpan[];
  markers: PlacedMarker[];
  rowCount: number;
  start: number;
  end: number;
}

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** Tracks in reading order: each track followed by the tracks it started, depth first. */
export function orderTracks(tracks: readonly TraceTrack[]): { track: TraceTrack; depth: number }[] {
  const ids = new Set(tracks.map((t) => t.id));
  const children = new Map<string, TraceTrack[]>();
  const roots: TraceTrack[] = [];
  for (const t of tracks) {
    if (t.parentId !== null && ids.has(t.parentId) && t.parentId !== t.id) {
      const list = children.get(t.parentId) ?? [];
      list.push(t);
      children.set(t.parentId, list);
    } else roots.push(t);
  }
  // "Main" leads whatever order the tracks came in.
  roots.sort((a, b) => Number(b.id === "main") - Number(a.id === "main"));
  const out: { track: TraceTrack; depth: number }[] = [];
  const seen = new Set<TraceTrack>();
  const visit = (t: TraceTrack, depth: number) => {
    if (seen.has(t)) return;
    seen.add(t);
    out.push({ track: t, depth });
    for (const c of children.get(t.id) ?? []) visit(c, depth + 1);
  };
  for (const r of roots) visit(r, 0);
  // Tracks caught in a parent cycle still get a lane.
  for (const t of tracks) visit(t, 0);
  return out;
}

export function layoutTrace(trace: Trace): TraceLayout {
  const ordered = orderTracks(trace.tracks);
  // The trace's own bounds, widened by whatever the spans and markers reach.
  let start = finite(trace.startedAt) ? trace.startedAt : Number.POSITIVE_INFINITY;
  let end = finite(trace.endedAt) ? trace.endedAt : Number.NEGATIVE_INFINITY;
  for (const { track } of ordered) {
    for (const s of track.spans) {
      if (finite(s.start)) start = Math.min(start, s.start);
      if (finite(s.end)) end = Math.max(end, s.end);
    }
    for (const m of track.markers) {
      if (finite(m.time)) {
        start = Math.min(start, m.time);
        end = Math.max(end, m.time);
      }
    }
  }
  if (!Number.isFinite(start)) start = finite(trace.mtimeMs) ? trace.mtimeMs : 0;
  if (!Number.isFinite(end) || end < start) end = start;

  const lanes: Lane[] = [];
  const spans: PlacedSpan[] = [];
  const markers: PlacedMarker[] = [];
  let row = 0;
  ordered.forEach(({ track, depth }, lane) => {
    const rowEnds: number[] = [];
    const placed: PlacedSpan[] = [];
    const sorted = track.spans
      .filter((s) => finite(s.start))
      .map((s) => s as TraceSpan & { start: number })
      .sort((a, b) => a.start - b.start);
    for (const s of sorted) {
      const unterminated = s.unterminated === true || !finite(s.end);
      const spanEnd = unterminated ? Math.max(end, s.start) : Math.max(s.end as number, s.start);
      // First row free at the span's start; touching spans share a row.
      let r = rowEnds.findIndex((e) => e <= s.start);
      if (r < 0) r = rowEnds.push(spanEnd) - 1;
      else rowEnds[r] = spanEnd;
      placed.push({ span: s, lane, row: r, start: s.start, end: spanEnd, unterminated, error: s.isError === true });
    }
    const rows = Math.max(1, rowEnds.length);
    for (const p of placed) spans.push({ ...p, row: row + p.row });
    for (const m of track.markers) if (finite(m.time)) markers.push({ marker: m, lane, time: m.time });
    lanes.push({ track, depth, firstRow: row, rows });
    row += rows;
  });
  return { lanes, spans, markers, rowCount: row, start, end };
}

export interface TimeWindow {
  start: number;
  end: number;
}

/** Narrowest window the zoom goes down to, milliseconds. */
export const MIN_WINDOW_MS = 10;

/** Zooms by a factor (below 1 zooms in) around an anchor time, kept inside the bounds. */
export function zoomWindow(view: TimeWindow, anchor: number, factor: number, bounds: TimeWindow): TimeWindow {
  const full = Math.max(bounds.end - bounds.start, MIN_WINDOW_MS);
  const width = Math.min(full, Math.max(MIN_WINDOW_MS, (view.end - view.start) * factor));
  const share = view.end > view.start ? (anchor - view.start) / (view.end - view.start) : 0.5;
  return clampWindow({ start: anchor - width * share, end: anchor - width * share + width }, bounds);
}

/** Moves the window by a time, kept inside the bounds. */
export function panWindow(view: TimeWindow, delta: number, bounds: TimeWindow): TimeWindow {
  return clampWindow({ start: view.start + delta, end: view.end + delta }, bounds);
}

function clampWindow(view: TimeWindow, bounds: TimeWindow): TimeWindow {
  const width = view.end - view.start;
  if (width >= bounds.end - bounds.start) return { start: bounds.start, end: Math.max(bounds.end, bounds.start + width) };
  if (view.start < bounds.start) return { start: bounds.start, end: bounds.start + width };
  if (view.end > bounds.end) return { start: bounds.end - width, end: bounds.end };
  return view;
}
