// Which rows of a long list are rendered: only those in view plus a margin,
// from measured heights (an estimate for rows not yet measured), or for rows
// that all have one height.

export const ESTIMATED_ROW_PX = 72;
export const OVERSCAN_PX = 600;

export interface RowWindow {
  start: number;
  end: number;
  /** Space above the first rendered row and below the last. */
  before: number;
  after: number;
}

/** The rows of a list of `count` rows of `rowPx` each that are in view, plus `overscan` rows. */
export function fixedRowWindow(count: number, scrollTop: number, viewport: number, rowPx: number, overscan: number): { start: number; end: number } {
  const start = Math.max(0, Math.floor(scrollTop / rowPx) - overscan);
  const end = Math.min(count, Math.ceil((scrollTop + viewport) / rowPx) + overscan);
  return { start, end: Math.max(start, end) };
}

export function rowWindow(heights: readonly number[], scrollTop: number, viewport: number, overscan = OVERSCAN_PX): RowWindow {
  const top = Math.max(0, scrollTop - overscan);
  const bottom = scrollTop + viewport + overscan;
  let y = 0;
  let start = heights.length;
  let before = 0;
  for (let i = 0; i < heights.length; i++) {
    const h = heights[i]!;
    if (y + h > top) {
      start = i;
      before = y;
      break;
    }
    y += h;
  }
  if (start === heights.length) before = y;
  let end = start;
  y = before;
  while (end < heights.length && y < bottom) y += heights[end++]!;
  let after = 0;
  for (let i = end; i < heights.length; i++) after += heights[i]!;
  return { start, end, before, after };
}
