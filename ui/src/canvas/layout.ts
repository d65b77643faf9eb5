// The stored layout of a conversation's board: where each card sits, which
// are pinned or collapsed, and the view onto the board. Version 1 is the only
// text this program reads; anything else is left alone.

export interface Point {
  x: number;
  y: number;
}

export interface Viewport extends Point {
  zoom: number;
}

export interface CanvasLayout {
  version: 1;
  positions: Record<string, Point>;
  pinned: string[];
  viewport?: Viewport;
  collapsed: string[];
}

export function emptyLayout(): CanvasLayout {
  return { version: 1, positions: {}, pinned: [], collapsed: [] };
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const ids = (v: unknown): string[] | undefined => (Array.isArray(v) && v.every((x) => typeof x === "string") ? [...v] : undefined);

/** The layout a stored text holds, or undefined when the text is not a version-1 board. */
export function parseLayout(text: string): CanvasLayout | undefined {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (!isObject(value) || value.version !== 1) return undefined;
  const positions: Record<string, Point> = {};
  if (value.positions !== undefined) {
    if (!isObject(value.positions)) return undefined;
    for (const [id, p] of Object.entries(value.positions)) {
      if (!isObject(p) || !isNumber(p.x) || !isNumber(p.y)) return undefined;
      positions[id] = { x: p.x, y: p.y };
    }
  }
  const pinned = value.pinned === undefined ? [] : ids(value.pinned);
  const collapsed = value.collapsed === undefined ? [] : ids(value.collapsed);
  if (!pinned || !collapsed) return undefined;
  const layout: CanvasLayout = { version: 1, positions, pinned, collapsed };
  if (value.viewport !== undefined) {
    const v = value.viewport;
    if (!isObject(v) || !isNumber(v.x) || !isNumber(v.y) || !isNumber(v.zoom) || v.zoom <= 0) return undefined;
    layout.viewport = { x: v.x, y: v.y, zoom: v.zoom };
  }
  return layout;
}

export function layoutText(layout: CanvasLayout): string {
  const out: Record<string, unknown> = { version: 1, positions: layout.positions, pinned: layout.pinned };
  if (layout.viewport) out.viewport = layout.viewport;
  out.collapsed = layout.collapsed;
  return JSON.stringify(out);
}

/** A conversation's canvas is named by its session file's stem; none without a session file. */
export function canvasId(sessionFile: string | undefined): string | undefined {
  if (!sessionFile) return undefined;
  const name = sessionFile.slice(Math.max(sessionFile.lastIndexOf("/"), sessionFile.lastIndexOf("\\")) + 1);
  const stem = name.endsWith(".jsonl") ? name.slice(0, -".jsonl".length) : name;
  return stem || undefined;
}
