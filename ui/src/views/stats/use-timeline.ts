// The trace timeline's state and controls: the time window shown (wheel or
// +/− zoom, drag or ←/→ pan), the span in focus (↑/↓) or under the cursor,
// the chart or table choice, and the canvas painted once per change.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { layoutTrace, panWindow, zoomWindow, type TimeWindow, type Trace, type TraceLayout } from "../../stats";
import { fitCanvas } from "./canvas-fit";
import { drawTimeline, LABEL_PX, markerAt, readColours, spanAt, timelineHeight, type TimelineColours } from "./timeline-draw";

type CanvasRef = { readonly current: HTMLCanvasElement | null };

/** Paints the canvas once per frame after a change; the colours are read once per trace and scheme. */
function useTimelinePaint(canvas: CanvasRef, layout: TraceLayout, view: TimeWindow, focus: number, hover: number, hidden: boolean, repaint: () => void): void {
  const height = timelineHeight(layout);
  // The colours are read once per trace and scheme, not on every frame.
  const colours = useRef<TimelineColours | null>(null);
  useEffect(() => {
    colours.current = null;
  }, [layout]);
  useEffect(() => {
    // A change of scheme repaints with the new colours.
    const watch = new MutationObserver(() => {
      colours.current = null;
      repaint();
    });
    watch.observe(document.documentElement, { attributes: true, attributeFilter: ["data-scheme"] });
    return () => watch.disconnect();
  }, []);

  // Scheduled as soon as the view changed, so the frame after a wheel step shows it.
  useLayoutEffect(() => {
    const el = canvas.current;
    if (!el || hidden) return;
    let frame = 0;
    const paint = () => {
      frame = 0;
      const width = el.parentElement?.clientWidth ?? 800;
      const g = fitCanvas(el, width, height);
      if (!g) return;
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
  }, [layout, view, focus, hover, height, hidden]);
}

export function useTimeline(trace: Trace) {
  const layout = useMemo(() => layoutTrace(trace), [trace]);
  const bounds = useMemo(() => ({ start: layout.start, end: Math.max(layout.end, layout.start + 1) }), [layout]);
  const [view, setView] = useState<TimeWindow>(bounds);
  const [focus, setFocus] = useState(-1);
  const [hover, setHover] = useState(-1);
  const [hoverMarker, setHoverMarker] = useState(-1);
  const [asTable, setAsTable] = useState(false);
  const canvas = useRef<HTMLCanvasElement>(null);
  const drag = useRef<{ x: number; view: TimeWindow } | null>(null);

  // A new trace (its etag changed) keeps the zoom when it still fits.
  useEffect(() => {
    setView((v) => (v.start >= bounds.start && v.end <= bounds.end && v.end > v.start ? v : bounds));
    setFocus(-1);
  }, [bounds]);
  useTimelinePaint(canvas, layout, view, focus, hover, asTable, () => setView((v) => ({ ...v })));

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
  const onLeave = () => {
    onUp();
    setHover(-1);
    setHoverMarker(-1);
  };

  return {
    layout,
    canvas,
    asTable,
    toggleTable: () => setAsTable(!asTable),
    /** The span in focus, else the one under the cursor. */
    shown: focus >= 0 ? layout.spans[focus] : hover >= 0 ? layout.spans[hover] : undefined,
    marker: hoverMarker >= 0 ? layout.markers[hoverMarker] : undefined,
    handlers: { onWheel, onKeyDown: onKey, onMouseDown: onDown, onMouseMove: onMove, onMouseUp: onUp, onMouseLeave: onLeave, onBlur: () => setFocus(-1) },
  };
}
