// Replies reshaped for the charts: contiguous time buckets (a bucket without
// rows is a zero, not a gap the line jumps over), one column per series, and
// the stacking of bars by model.

/** The bucket that holds a time. */
export function bucketOf(time: number, width: number): number {
  return Math.floor(time / width) * width;
}

/** Charts never draw more buckets than this; a wider span keeps its own points. */
export const MAX_BUCKETS = 5000;

/** The span a chosen range shows, milliseconds: its buckets reach from `from` to `to`. */
export interface RangeSpan {
  from: number;
  to: number;
}

/**
 * Every bucket start from the first to the last time given, in order; with a
 * window, from the window's first bucket to its last (activity in a single
 * hour of "24 h" still draws the whole day, with that hour's bar in its place).
 */
export function bucketAxis(times: readonly number[], width: number, window?: RangeSpan): number[] {
  const finite = times.filter((t) => Number.isFinite(t));
  if (finite.length === 0) return [];
  const first = bucketOf(Math.min(...finite, window?.from ?? Infinity), width);
  const last = bucketOf(Math.max(...finite, window?.to ?? -Infinity), width);
  if ((last - first) / width >= MAX_BUCKETS) return [...new Set(finite.map((t) => bucketOf(t, width)))].sort((a, b) => a - b);
  const axis: number[] = [];
  for (let t = first; t <= last; t += width) axis.push(t);
  return axis;
}

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export interface Columns {
  /** Bucket starts, milliseconds. */
  xs: number[];
  /** One column per field, aligned with xs. */
  columns: number[][];
}

/** Rows with a `timestamp` turned into aligned columns, summed per bucket. */
export function seriesColumns<T extends { timestamp: number | null }>(rows: readonly T[], width: number, fields: readonly (keyof T)[], window?: RangeSpan): Columns {
  const xs = bucketAxis(
    rows.map((r) => r.timestamp ?? Number.NaN),
    width,
    window,
  );
  const index = new Map(xs.map((x, i) => [x, i]));
  const columns = fields.map(() => xs.map(() => 0));
  for (const row of rows) {
    if (row.timestamp === null || !Number.isFinite(row.timestamp)) continue;
    const i = index.get(bucketOf(row.timestamp, width));
    if (i === undefined) continue;
    fields.forEach((f, c) => (columns[c]![i]! += num(row[f])));
  }
  return { xs, columns };
}

export interface Pivot {
  xs: number[];
  /** Series names, largest total first. */
  keys: string[];
  /** values[k][i]: the sum of series keys[k] in bucket xs[i]. */
  values: number[][];
  totals: number[];
}

/** Rows split by a key into one column per key (cost per day by model, say). */
export function pivotByKey<T>(
  rows: readonly T[],
  width: number,
  time: (row: T) => number | null,
  key: (row: T) => string,
  value: (row: T) => unknown,
  maxKeys = 8,
  otherLabel = "Outros",
  window?: RangeSpan,
): Pivot {
  const xs = bucketAxis(
    rows.map((r) => time(r) ?? Number.NaN),
    width,
    window,
  );
  const index = new Map(xs.map((x, i) => [x, i]));
  const byKey = new Map<string, number[]>();
  const totalOf = new Map<string, number>();
  for (const row of rows) {
    const t = time(row);
    if (t === null || !Number.isFinite(t)) continue;
    const i = index.get(bucketOf(t, width));
    if (i === undefined) continue;
    const k = key(row);
    let col = byKey.get(k);
    if (!col) byKey.set(k, (col = xs.map(() => 0)));
    const v = num(value(row));
    col[i]! += v;
    totalOf.set(k, (totalOf.get(k) ?? 0) + v);
  }
  // Largest first; equal totals by name so the colours stay put between loads.
  let keys = [...byKey.keys()].sort((a, b) => totalOf.get(b)! - totalOf.get(a)! || (a < b ? -1 : a > b ? 1 : 0));
  if (keys.length > maxKeys) {
    const rest = keys.slice(maxKeys - 1);
    const other = xs.map((_, i) => rest.reduce((s, k) => s + byKey.get(k)![i]!, 0));
    keys = [...keys.slice(0, maxKeys - 1), otherLabel];
    byKey.set(otherLabel, other);
    totalOf.set(
      otherLabel,
      rest.reduce((s, k) => s + totalOf.get(k)!, 0),
    );
  }
  return { xs, keys, values: keys.map((k) => byKey.get(k)!), totals: keys.map((k) => totalOf.get(k)!) };
}

/** Running sums over the columns, for bars drawn one on top of the other. */
export function stack(values: readonly (readonly number[])[]): number[][] {
  const out: number[][] = [];
  values.forEach((col, k) => {
    out.push(col.map((v, i) => v + (k > 0 ? out[k - 1]![i]! : 0)));
  });
  return out;
}

/** Milliseconds to the seconds the chart library counts its time axis in. */
export function toSeconds(xs: readonly number[]): number[] {
  return xs.map((x) => x / 1000);
}

export interface HeatGrid {
  rows: string[];
  /** cells[row][hour], hour 0–23. */
  cells: number[][];
  max: number;
}

/** The hour-of-day profile as a grid: one row per provider, one column per hour. */
export function heatGrid<T>(points: readonly T[], row: (p: T) => string, hour: (p: T) => unknown, value: (p: T) => unknown): HeatGrid {
  const rows: string[] = [];
  const cells: number[][] = [];
  let max = 0;
  for (const p of points) {
    const h = hour(p);
    if (typeof h !== "number" || !Number.isInteger(h) || h < 0 || h > 23) continue;
    const name = row(p);
    let r = rows.indexOf(name);
    if (r < 0) {
      r = rows.push(name) - 1;
      cells.push(Array.from({ length: 24 }, () => 0));
    }
    cells[r]![h]! += num(value(p));
    max = Math.max(max, cells[r]![h]!);
  }
  return { rows, cells, max };
}
