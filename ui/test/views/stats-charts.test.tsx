// @vitest-environment happy-dom
// The statistics charts drawn by the real chart library on a recording
// canvas: the texts of the time axis and the shapes of bars, lines and points.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { bucketMs, layoutTrace, rangeWindow, type Overview, type Trace, type TraceTrack } from "../../src/stats";
import { drawTimeline, type TimelineColours } from "../../src/views/stats/timeline-draw";
import { TraceTable } from "../../src/views/stats/trace-table";
import { OverviewDashboard } from "../../src/views/stats/dashboards/overview";
import type { StatsStore } from "../../src/stats";

type Call = { op: string; args: unknown[] };
let texts: string[];
let shapes: Call[];

// A 2D context that draws nothing and keeps what it was asked to write.
function recordingContext(): CanvasRenderingContext2D {
  const state: Record<string | symbol, unknown> = {};
  return new Proxy(state, {
    get(target, key) {
      if (key in target) return target[key];
      if (key === "measureText") return (t: string) => ({ width: t.length * 6, actualBoundingBoxAscent: 8, actualBoundingBoxDescent: 2 });
      if (key === "fillText") return (t: string) => void texts.push(t);
      if (key === "getLineDash") return () => [];
      return () => undefined;
    },
    set(target, key, value) {
      target[key] = value;
      return true;
    },
  }) as unknown as CanvasRenderingContext2D;
}

class RecordingPath {
  constructor() {
    for (const op of ["rect", "moveTo", "lineTo", "arc", "bezierCurveTo", "closePath", "addPath", "quadraticCurveTo", "roundRect"])
      (this as Record<string, unknown>)[op] = (...args: unknown[]) => void shapes.push({ op, args });
  }
}

let root: HTMLElement;
const original = HTMLCanvasElement.prototype.getContext;
beforeEach(() => {
  texts = [];
  shapes = [];
  HTMLCanvasElement.prototype.getContext = function () {
    return recordingContext();
  } as unknown as typeof original;
  (globalThis as Record<string, unknown>).Path2D = RecordingPath;
  // The plot as wide as in the window (the page lays nothing out here).
  Object.defineProperty(HTMLElement.prototype, "clientWidth", { configurable: true, get: () => 800 });
  root = document.createElement("div");
  document.body.appendChild(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
  HTMLCanvasElement.prototype.getContext = original;
  delete (HTMLElement.prototype as { clientWidth?: number }).clientWidth;
});

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => new Promise((ok) => setTimeout(ok, 0)));
}

const HOUR = 3_600_000;
// 16 Dec 2026, 14:20 in the test's zone; every request of the day in the 13:00 hour.
const NOW = new Date(2026, 11, 16, 14, 20).getTime();
const BUCKET = new Date(2026, 11, 16, 13, 0).getTime();

function overview(points: Overview["timeSeries"]): Overview {
  return { overall: { totalRequests: 3 }, byAgentType: [], timeSeries: points };
}

// The texts drawn under the time axis: times of day, and dates (a label's
// second line is drawn as a text of its own).
const times = () => texts.filter((t) => /^\d\d:\d\d$/.test(t));
const dates = () => texts.filter((t) => /^\d\d\/\d\d$/.test(t));
// The first chart's bars: one rectangle per bucket, empty ones flat.
const firstChartBars = (count: number) => shapes.filter((s) => s.op === "rect").slice(0, count);

function show(data: Record<string, unknown>, range: "24h" | "all", window = range === "all" ? undefined : rangeWindow(range, NOW)) {
  return act(async () => render(<OverviewDashboard data={data} range={range} window={window} store={{} as StatsStore} />, root));
}

describe("statistics charts", () => {
  it("24 h with one hour of activity: the axis reads hours over the day and the one bar stands in its hour", async () => {
    await show({ overview: overview([{ timestamp: BUCKET, requests: 3, errors: 0, tokens: 16_500, cost: 0.01 }]) }, "24h");
    await settle();

    const charts = [...root.querySelectorAll<HTMLElement>("[data-chart]")];
    expect(charts.map((c) => [c.dataset.chart, c.dataset.points])).toEqual([
      ["overview-requests", "25"],
      ["overview-tokens", "25"],
      ["overview-cost", "25"],
    ]);
    // Three charts, each with hours on its axis and a date at most under its first tick and at midnight.
    expect(times().length).toBeGreaterThanOrEqual(3 * 4);
    expect(dates().length).toBeLessThanOrEqual(3 * 2);
    expect(dates().every((d) => d === "15/12" || d === "16/12")).toBe(true);

    // From 14:00 yesterday to 14:00 today: the bar of 13:00 is the 24th of 25, the others flat.
    const bars = firstChartBars(25);
    const standing = bars.flatMap((b, i) => ((b.args[3] as number) > 0 ? [i] : []));
    expect(standing).toEqual([23]);
    // It is narrower than an hour's column.
    const column = (bars[1]!.args[0] as number) - (bars[0]!.args[0] as number);
    expect(bars[23]!.args[2] as number).toBeLessThan(column);
  });

  it("24 h: the table beside each chart lists the window's hours, the empty ones as zero", async () => {
    await show({ overview: overview([{ timestamp: BUCKET, requests: 3, errors: 0, tokens: 16_500, cost: 0.01 }]) }, "24h");
    const rows = [...root.querySelectorAll("[data-chart=overview-requests] .stats-table tbody tr")];
    expect(rows.length).toBe(25);
    expect(rows.map((r) => r.querySelector("td")!.textContent).filter((v) => v !== "0")).toEqual(["3"]);
    expect(bucketMs("24h")).toBe(HOUR);
  });

  it("a single bucket with no window (Tudo): the axis still reads hours, not months, and the line shows its point", async () => {
    const day = Date.UTC(2026, 11, 16);
    await show({ overview: overview([{ timestamp: day, requests: 3, errors: 0, tokens: 16_500, cost: 0.01 }]) }, "all");
    await settle();
    expect([...root.querySelectorAll<HTMLElement>("[data-chart]")].map((c) => c.dataset.points)).toEqual(["1", "1", "1"]);
    expect(times().length).toBeGreaterThanOrEqual(3);
    expect(dates().length).toBeLessThanOrEqual(3 * 2);
    // The tokens line: a point where the line alone would draw nothing.
    expect(shapes.some((s) => s.op === "arc")).toBe(true);
  });
});

describe("the session trace", () => {
  const track = (id: string, label: string, parentId: string | null): TraceTrack => ({
    agent: null,
    file: `/s/${id}.jsonl`,
    id,
    label,
    markers: [],
    model: null,
    parentId,
    spans: [{ id: `${id}-1`, kind: "tool", label: "bash", start: 0, end: 50 }],
  });
  const trace = {
    cwd: null,
    endedAt: 100,
    etag: "1:",
    file: "/s/a.jsonl",
    mtimeMs: 100,
    startedAt: 0,
    title: null,
    tracks: [track("main", "Main", null), track("sub-1", "revisor", "main")],
    summary: { costTotal: 0, idleMs: 0, modelMs: 0, requests: 0, subagents: 1, toolCalls: 2, toolMs: 100, toolStats: [], totalTokens: 0, turns: 1, unpricedRequests: 0, wallMs: 100 },
  } as Trace;

  it("names the main lane in Portuguese, on the canvas and in its table; the others as the trace gives them", async () => {
    const layout = layoutTrace(trace);
    const colours: TimelineColours = { text: "#000", muted: "#666", grid: "#ccc", danger: "#f00", surface: "#fff", kinds: ["#111", "#222", "#333", "#444", "#555", "#666"] };
    drawTimeline(document.createElement("canvas").getContext("2d")!, layout, { start: 0, end: 100 }, 800, 200, colours, -1);
    expect(texts).toContain("Principal");
    expect(texts).toContain("revisor");
    expect(texts).not.toContain("Main");
    await act(async () => render(<TraceTable layout={layout} visible={true} />, root));
    const lanes = [...root.querySelectorAll("tbody tr")].map((r) => r.querySelector("td")!.textContent);
    expect(lanes).toEqual(["Principal", "revisor"]);
  });
});
