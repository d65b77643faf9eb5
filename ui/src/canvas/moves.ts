// How the board moves: cards placed on a grid until someone moves them, moved
// by dragging or by the arrow keys, the view panned and zoomed about a point.

import type { CanvasLayout, Point, Viewport } from "./layout";

export const CARD_WIDTH = 420;
export const CARD_HEIGHT = 300;
const GAP = 24;
const COLUMNS = 3;
export const MIN_ZOOM = 0.25;
export const MAX_ZOOM = 3;

/** Where a card sits: its stored place, else the next cell of the grid. */
export function cardPosition(layout: CanvasLayout, id: string, index: number): Point {
  return layout.positions[id] ?? { x: (index % COLUMNS) * (CARD_WIDTH + GAP), y: Math.floor(index / COLUMNS) * (CARD_HEIGHT + GAP) };
}

/** The grid cell of number `index`. */
function cell(index: number): Point {
  return { x: (index % COLUMNS) * (CARD_WIDTH + GAP), y: Math.floor(index / COLUMNS) * (CARD_HEIGHT + GAP) };
}

function overlaps(a: Point, b: Point): boolean {
  return Math.abs(a.x - b.x) < CARD_WIDTH && Math.abs(a.y - b.y) < CARD_HEIGHT;
}

/**
 * Where each card of the board sits: a moved card where it was put; the others
 * in the grid's cells, in order, each in the first cell that no moved card
 * covers, so a card that comes or goes never slides one under another.
 */
export function cardPositions(layout: CanvasLayout, ids: readonly string[]): Map<string, Point> {
  const out = new Map<string, Point>();
  const taken: Point[] = [];
  for (const id of ids) {
    const p = layout.positions[id];
    if (p) {
      out.set(id, p);
      taken.push(p);
    }
  }
  let next = 0;
  for (const id of ids) {
    if (out.has(id)) continue;
    let at = cell(next++);
    while (taken.some((t) => overlaps(t, at))) at = cell(next++);
    out.set(id, at);
  }
  return out;
}

export function moveCard(layout: CanvasLayout, id: string, to: Point): CanvasLayout {
  return { ...layout, positions: { ...layout.positions, [id]: { x: Math.round(to.x), y: Math.round(to.y) } } };
}

export function toggled(list: readonly string[], id: string): string[] {
  return list.includes(id) ? list.filter((x) => x !== id) : [...list, id];
}

/** The step an arrow key moves the focused card by (Shift for a larger one). */
export function arrowStep(key: string, shift: boolean): Point | undefined {
  const n = shift ? 64 : 16;
  switch (key) {
    case "ArrowLeft":
      return { x: -n, y: 0 };
    case "ArrowRight":
      return { x: n, y: 0 };
    case "ArrowUp":
      return { x: 0, y: -n };
    case "ArrowDown":
      return { x: 0, y: n };
    default:
      return undefined;
  }
}

export const DEFAULT_VIEWPORT: Viewport = { x: 24, y: 24, zoom: 1 };

/** Zooms by `factor` keeping the board point under `at` (screen coordinates) where it is. */
export function zoomAt(v: Viewport, factor: number, at: Point): Viewport {
  const zoom = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, v.zoom * factor));
  const k = zoom / v.zoom;
  return { zoom, x: at.x - (at.x - v.x) * k, y: at.y - (at.y - v.y) * k };
}
