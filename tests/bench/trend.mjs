// The memory soak's trend (bench/memory/trend.mjs): a rise shows in the last
// half of the samples, a flat saw does not, and too few samples give no
// trend rather than a flat one. Usage: node trend.mjs SOURCE_DIR
import assert from "node:assert/strict";
import { resolve } from "node:path";

const { lastHalfTrend, TREND_SAMPLES } = await import(resolve(process.argv[2], "bench/memory/trend.mjs"));
const idle = 100;
const cases = [
  // [what, samples, the trend as a share of idle, or null]
  ["a steady rise of 1 a sample over 10 samples", [100, 101, 102, 103, 104, 105, 106, 107, 108, 109], 0.04],
  ["a flat saw", [110, 120, 110, 120, 110, 120, 110, 120, 110, 120], 0],
  ["a 200-turn soak of the old sampling: 2 samples", [100, 120], null],
  ["one sample short of a trend", Array.from({ length: 2 * TREND_SAMPLES - 2 }, (_, i) => 100 + 10 * i), null],
];
for (const [what, samples, want] of cases) {
  const got = lastHalfTrend(samples, idle);
  if (want === null) assert.equal(got, null, what);
  else assert.ok(got !== null && Math.abs(got - want) < 0.02, `${what}: ${got}, not ${want}`);
}
console.log("memory trend: ok");
