// The soak's trend: the rise that the least-squares line through the last
// half of the samples makes over that half, as a share of idle. Read only
// from TREND_SAMPLES samples or more: below that the saw of the web process's
// collections decides the slope, and one sample has none at all.
export const TREND_SAMPLES = 5;

/** Least-squares slope of the values, per sample. */
export function slope(values) {
  const n = values.length;
  const mx = (n - 1) / 2;
  const my = values.reduce((a, b) => a + b, 0) / n;
  let num = 0;
  let den = 0;
  values.forEach((y, x) => {
    num += (x - mx) * (y - my);
    den += (x - mx) ** 2;
  });
  return den ? num / den : 0;
}

/** The last half's trend of `values` as a share of `idle`, or null when it has too few samples. */
export function lastHalfTrend(values, idle) {
  const half = values.slice(Math.floor(values.length / 2));
  if (half.length < TREND_SAMPLES) return null;
  return (slope(half) * (half.length - 1)) / idle;
}
