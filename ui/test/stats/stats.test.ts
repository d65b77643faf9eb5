import { describe, expect, it, vi } from "vitest";
import { StatsClient, type StatsTransport } from "../../src/stats/client";
import { parseStatsError, StatsError } from "../../src/stats/errors";
import { formatCost, formatInt, formatTokens } from "../../src/stats/format";
import { rangedPath, requestPath, STATS_ROUTES, statsPath } from "../../src/stats/paths";
import { bucketAxis, heatGrid, pivotByKey, seriesColumns, stack } from "../../src/stats/shape";
import { dashboardRequests, MODEL_PERF, StatsStore } from "../../src/stats/store";
import { layoutTrace, orderTracks, panWindow, zoomWindow } from "../../src/stats/trace-layout";
import type { Trace, TraceSpan, TraceTrack } from "../../src/stats/types";
import { fixedRowWindow } from "../../src/views/windowing";
import { tick } from "../helpers";

const DAY = 86_400_000;

/** A transport answering paths from a table; a path may be held for the test to answer later. */
function fakeTransport(replies: Record<string, unknown> = {}) {
  const held = new Map<string, { resolve: (v: string) => void; reject: (e: unknown) => void }>();
  const transport = {
    start: vi.fn(async () => ({ port: 0 })),
    get: vi.fn((path: string) => {
      if (replies[path] === "hold") return new Promise<string>((resolve, reject) => held.set(path, { resolve, reject }));
      const r = replies[path];
      if (r instanceof Error) return Promise.reject(r.message);
      return Promise.resolve(JSON.stringify(r ?? {}));
    }),
    modelPerf: vi.fn(async () => []),
  } satisfies StatsTransport;
  return { transport, held };
}

describe("statistics paths", () => {
  it.each([
    [statsPath(STATS_ROUTES.sessions, { q: "fix & login #2", limit: 300 }), "/api/sessions?q=fix%20%26%20login%20%232&limit=300"],
    [statsPath(STATS_ROUTES.trace, { file: "/home/ana/.kestrun/agent/sessions/--p--/a+b c.jsonl" }), "/api/session/trace?file=%2Fhome%2Fana%2F.kestrun%2Fagent%2Fsessions%2F--p--%2Fa%2Bb%20c.jsonl"],
    [rangedPath(STATS_ROUTES.gain, "7d", { project: "/home/u/app?x=1" }), "/api/stats/gain?range=7d&project=%2Fhome%2Fu%2Fapp%3Fx%3D1"],
    [rangedPath(STATS_ROUTES.overview, "24h"), "/api/stats/overview"],
    [rangedPath(STATS_ROUTES.overview, "all"), "/api/stats/overview?range=all"],
    [statsPath(STATS_ROUTES.entry, { file: "/s/a.jsonl", id: "e 1", skipped: undefined }), "/api/session/entry?file=%2Fs%2Fa.jsonl&id=e%201"],
    [requestPath(42), "/api/request/42"],
    [requestPath("7/8"), "/api/request/7%2F8"],
  ])("%s", (got, want) => {
    expect(got).toBe(want);
  });

  it("reads each dashboard's paths for the chosen range", () => {
    expect(dashboardRequests("models", "30d")).toEqual({ models: "/api/stats/model-dashboard?range=30d", perf: MODEL_PERF });
    expect(dashboardRequests("providers", "7d", { provider: "open ai" }).windows).toBe("/api/stats/provider-windows?range=7d&provider=open%20ai");
    expect(dashboardRequests("requests", "1h", { requestLimit: 50000 })).toEqual({
      recent: "/api/stats/recent?limit=50000",
      errors: "/api/stats/errors?range=1h&limit=200",
    });
    // A blank search or project is no filter at all.
    expect(dashboardRequests("sessions", "24h", { query: "  " }).sessions).toBe("/api/sessions?limit=300");
    expect(dashboardRequests("gain", "all", { project: "" }).gain).toBe("/api/stats/gain?range=all");
  });
});

describe("parseStatsError", () => {
  it.each([
    ['HTTP 400: {"error":"file required"}', 400, "file required", false],
    ['HTTP 400: {"error":"Path is outside the sessions directory: /etc/x"}', 400, "Path is outside the sessions directory: /etc/x", false],
    ["HTTP 404: Not Found", 404, "Not Found", false],
    ["HTTP 500: /h/.kestrun/stats.db: unable to open database file", 500, "/h/.kestrun/stats.db: unable to open database file", false],
    ["HTTP 500: {not json", 500, "{not json", false],
    ["caminho inválido (precisa começar com /api/): api/x", null, "caminho inválido (precisa começar com /api/): api/x", false],
    ["Banco de estatísticas do brel ainda não existe: /h/.kestrun/stats.db", null, "Banco de estatísticas do brel ainda não existe: /h/.kestrun/stats.db", true],
  ])("%s", (text, status, message, missing) => {
    const e = parseStatsError(text);
    expect([e.status, e.message, e.missing]).toEqual([status, message, missing]);
  });
});

describe("StatsClient", () => {
  it("starts once, parses replies, and keeps them per path until cleared", async () => {
    const { transport } = fakeTransport({ "/api/stats/overview": { overall: {} } });
    const client = new StatsClient(transport);
    await Promise.all([client.get("/api/stats/overview"), client.get("/api/stats/overview")]);
    expect(await client.get("/api/stats/overview")).toEqual({ overall: {} });
    expect(transport.start).toHaveBeenCalledTimes(1);
    expect(transport.get).toHaveBeenCalledTimes(1);
    client.clear();
    await client.get("/api/stats/overview");
    expect(transport.get).toHaveBeenCalledTimes(2);
    expect(transport.start).toHaveBeenCalledTimes(2);
  });

  it("turns a missing database into the empty state and asks again later", async () => {
    const { transport } = fakeTransport();
    transport.start.mockRejectedValueOnce("Banco de estatísticas do brel ainda não existe: /h/stats.db");
    const client = new StatsClient(transport);
    const err = await client.get("/api/stats/costs").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(StatsError);
    expect((err as StatsError).missing).toBe(true);
    expect(transport.get).not.toHaveBeenCalled();
    await expect(client.get("/api/stats/costs")).resolves.toEqual({});
  });

  it("does not keep a failed reply", async () => {
    const { transport } = fakeTransport({ "/api/stats/tools": new Error("HTTP 500: database is locked") });
    const client = new StatsClient(transport);
    await expect(client.get("/api/stats/tools")).rejects.toMatchObject({ status: 500, message: "database is locked" });
    await expect(client.get("/api/stats/tools")).rejects.toBeInstanceOf(StatsError);
    expect(transport.get).toHaveBeenCalledTimes(2);
  });
});

describe("StatsStore", () => {
  it("drops the reply of a range that is no longer chosen", async () => {
    const { transport, held } = fakeTransport({
      "/api/stats/overview?range=7d": "hold",
      "/api/stats/overview?range=all": { overall: { totalRequests: 9 }, byAgentType: [], timeSeries: [] },
    });
    const store = new StatsStore({ client: new StatsClient(transport) });
    const first = store.setRange("7d");
    await tick(10);
    expect(held.has("/api/stats/overview?range=7d")).toBe(true);
    await store.setRange("all");
    held.get("/api/stats/overview?range=7d")!.resolve(JSON.stringify({ overall: { totalRequests: 1 }, byAgentType: [], timeSeries: [] }));
    await first;
    const load = store.view.value.load;
    expect(load.phase).toBe("ready");
    expect(load.phase === "ready" && (load.data.overview as { overall: { totalRequests: number } }).overall.totalRequests).toBe(9);
  });

  it("never shows one dashboard's replies under another, and keeps figures on screen while the range reloads", async () => {
    const { transport, held } = fakeTransport({
      "/api/stats/overview": { overall: {}, byAgentType: [], timeSeries: [] },
      "/api/stats/costs": "hold",
      "/api/stats/overview?range=7d": "hold",
    });
    const store = new StatsStore({ client: new StatsClient(transport) });
    await store.load();
    void store.setTab("costs");
    expect(store.view.value).toEqual({ tab: "costs", range: "24h", load: { phase: "loading" } });
    await tick(10);
    held.get("/api/stats/costs")!.resolve(JSON.stringify({ costSeries: [] }));
    await tick(10);
    await store.setTab("overview");
    void store.setRange("7d");
    // Same dashboard, new range: the 24 h figures stay until the 7 d ones arrive.
    expect([store.view.value.range, store.view.value.load.phase, store.busy.value]).toEqual(["24h", "ready", true]);
    await tick(10);
    held.get("/api/stats/overview?range=7d")!.resolve(JSON.stringify({ overall: {}, byAgentType: [], timeSeries: [] }));
    await tick(10);
    expect([store.view.value.range, store.busy.value]).toEqual(["7d", false]);
  });

  it("reads everything anew after Atualizar", async () => {
    const { transport } = fakeTransport({ "/api/stats/overview": { overall: {}, byAgentType: [], timeSeries: [] } });
    const store = new StatsStore({ client: new StatsClient(transport) });
    await store.load();
    await store.load();
    expect(transport.get).toHaveBeenCalledTimes(1);
    await store.refresh();
    expect(transport.get).toHaveBeenCalledTimes(2);
  });

  it("shows a missing database as its own state, not an error", async () => {
    const { transport } = fakeTransport();
    transport.start.mockRejectedValue("Banco de estatísticas do brel ainda não existe: /h/stats.db");
    const store = new StatsStore({ client: new StatsClient(transport) });
    await store.setTab("costs");
    expect(store.view.value).toEqual({ tab: "costs", range: "24h", load: { phase: "missing", message: "Banco de estatísticas do brel ainda não existe: /h/stats.db", file: "/h/stats.db" } });
  });

  it("opens a request's detail, and its session entry when the detail is gone", async () => {
    const record = { id: 7, sessionFile: "/s/p/a.jsonl", entryId: "e1" } as never;
    const { transport } = fakeTransport({
      "/api/request/7": new Error("HTTP 404: Not Found"),
      "/api/session/entry?file=%2Fs%2Fp%2Fa.jsonl&id=e1": { entry: { id: "e1", type: "message" } },
    });
    const store = new StatsStore({ client: new StatsClient(transport) });
    await store.openRequest(record);
    const r = store.request.value;
    expect(r?.phase === "ready" && [r.data.detailError, r.data.entry]).toEqual(["Not Found", { id: "e1", type: "message" }]);
  });

  it("replaces the trace only when its etag changed", async () => {
    const path = "/api/session/trace?file=%2Fs%2Fa.jsonl";
    const replies: Record<string, unknown> = { [path]: traceOf([track("main", null, [])], "100:") };
    const { transport } = fakeTransport(replies);
    const timers: (() => void)[] = [];
    const store = new StatsStore({ client: new StatsClient(transport), setInterval: (fn) => timers.push(fn), clearInterval: () => {} });
    await store.openTrace("/s/a.jsonl");
    const shown = store.trace.value;
    expect(timers).toHaveLength(1);
    expect(await store.reloadTrace()).toBe(false);
    expect(store.trace.value).toBe(shown); // nothing new to draw
    replies[path] = traceOf([track("main", null, [])], "200:");
    expect(await store.reloadTrace()).toBe(true);
    expect(store.trace.value?.load.phase === "ready" && store.trace.value.load.data.etag).toBe("200:");
  });
});

describe("series shaping", () => {
  it("fills empty buckets with zero", () => {
    const rows = [
      { timestamp: 0, requests: 2, errors: 1 },
      { timestamp: 3 * DAY, requests: 5, errors: null },
      { timestamp: 3 * DAY + 1000, requests: 1, errors: 0 },
    ];
    expect(seriesColumns(rows, DAY, ["requests", "errors"])).toEqual({
      xs: [0, DAY, 2 * DAY, 3 * DAY],
      columns: [
        [2, 0, 0, 6],
        [1, 0, 0, 0],
      ],
    });
    expect(bucketAxis([], DAY)).toEqual([]);
  });

  it("splits cost per day by model, largest first, and stacks the bars", () => {
    const rows = [
      { timestamp: 0, model: "a", cost: 1 },
      { timestamp: 0, model: "b", cost: 2 },
      { timestamp: 2 * DAY, model: "a", cost: 0.5 },
      { timestamp: 2 * DAY, model: null, cost: 4 },
    ];
    const p = pivotByKey(
      rows,
      DAY,
      (r) => r.timestamp,
      (r) => r.model ?? "(sem modelo)",
      (r) => r.cost,
    );
    expect(p.xs).toEqual([0, DAY, 2 * DAY]);
    expect(p.keys).toEqual(["(sem modelo)", "b", "a"]);
    expect(p.values).toEqual([
      [0, 0, 4],
      [2, 0, 0],
      [1, 0, 0.5],
    ]);
    expect(stack(p.values)).toEqual([
      [0, 0, 4],
      [2, 0, 4],
      [3, 0, 4.5],
    ]);
  });

  it("folds the smallest series into one when there are too many", () => {
    const rows = ["a", "b", "c", "d"].map((m, i) => ({ timestamp: 0, model: m, cost: 10 - i }));
    const p = pivotByKey(
      rows,
      DAY,
      (r) => r.timestamp,
      (r) => r.model,
      (r) => r.cost,
      3,
      "Outros",
    );
    expect([p.keys, p.totals]).toEqual([
      ["a", "b", "Outros"],
      [10, 9, 15],
    ]);
  });

  it("grids the hour-of-day profile, skipping hours out of range", () => {
    const g = heatGrid(
      [
        { provider: "x", hour: 3, totalTokens: 10 },
        { provider: "y", hour: 3, totalTokens: 30 },
        { provider: "x", hour: 24, totalTokens: 99 },
      ],
      (p) => p.provider,
      (p) => p.hour,
      (p) => p.totalTokens,
    );
    expect([g.rows, g.cells[0]![3], g.cells[1]![3], g.max]).toEqual([["x", "y"], 10, 30, 30]);
  });
});

function span(id: string, start: number | null, end: number | null, extra: Partial<TraceSpan> = {}): TraceSpan {
  return { id, kind: "tool", label: id, start, end, ...extra };
}
function track(id: string, parentId: string | null, spans: TraceSpan[]): TraceTrack {
  return { agent: null, file: `/s/${id}.jsonl`, id, label: id === "main" ? "Main" : id, markers: [], model: null, parentId, spans };
}
function traceOf(tracks: TraceTrack[], etag = "1:"): Trace {
  return {
    cwd: null,
    endedAt: 100,
    etag,
    file: "/s/a.jsonl",
    mtimeMs: 100,
    startedAt: 0,
    title: null,
    tracks,
    summary: { costTotal: 0, idleMs: 0, modelMs: 0, requests: 0, subagents: 0, toolCalls: 0, toolMs: 0, toolStats: [], totalTokens: 0, turns: 0, unpricedRequests: 0, wallMs: 100 },
  };
}

describe("trace layout", () => {
  it("puts Main first and each sub-agent under the track that started it", () => {
    const tracks = [track("b", "main", []), track("a/c", "a", []), track("main", null, []), track("a", "main", [])];
    expect(orderTracks(tracks).map((t) => `${t.track.id}@${t.depth}`)).toEqual(["main@0", "b@1", "a@1", "a/c@2"]);
  });

  it("gives overlapping spans rows of their own and lets touching ones share", () => {
    const layout = layoutTrace(
      traceOf([track("main", null, [span("m1", 0, 50), span("t1", 10, 20), span("t2", 20, 30), span("t3", 25, 40), span("late", 60, 70)]), track("sub", "main", [span("s1", 5, 15)])]),
    );
    const rows = Object.fromEntries(layout.spans.map((s) => [s.span.id, s.row]));
    expect(rows).toEqual({ m1: 0, t1: 1, t2: 1, t3: 2, late: 0, s1: 3 });
    expect(layout.lanes.map((l) => [l.track.id, l.firstRow, l.rows])).toEqual([
      ["main", 0, 3],
      ["sub", 3, 1],
    ]);
    expect(layout.rowCount).toBe(4);
  });

  it("draws unterminated spans to the end of the trace and marks errors", () => {
    const layout = layoutTrace(traceOf([track("main", null, [span("open", 30, 30, { unterminated: true }), span("nul", 40, null), span("bad", 10, 20, { isError: true }), span("nan", null, 5)])]));
    const by = Object.fromEntries(layout.spans.map((s) => [s.span.id, s]));
    expect([by.open!.end, by.open!.unterminated, by.nul!.end, by.nul!.unterminated]).toEqual([100, true, 100, true]);
    expect([by.bad!.error, by.bad!.unterminated]).toEqual([true, false]);
    expect(by.nan).toBeUndefined();
  });

  it("keeps a track without spans as an empty lane", () => {
    const layout = layoutTrace(traceOf([track("main", null, [])]));
    expect([layout.lanes.length, layout.rowCount, layout.start, layout.end]).toEqual([1, 1, 0, 100]);
  });

  it("zooms around the anchor and pans inside the bounds", () => {
    const bounds = { start: 0, end: 1000 };
    expect(zoomWindow(bounds, 250, 0.5, bounds)).toEqual({ start: 125, end: 625 });
    expect(zoomWindow({ start: 0, end: 100 }, 0, 100, bounds)).toEqual(bounds);
    expect(panWindow({ start: 100, end: 300 }, -500, bounds)).toEqual({ start: 0, end: 200 });
    expect(panWindow({ start: 100, end: 300 }, 800, bounds)).toEqual({ start: 800, end: 1000 });
  });
});

describe("statistics figures", () => {
  it.each([
    [formatCost(1234.5), "$1.234,50"],
    [formatCost(0.004), "$0,00"],
    [formatCost(null), "—"],
    [formatInt(1234567), "1.234.567"],
    [formatTokens(12345), "12,3k"],
    [formatTokens(4_200_000), "4,2M"],
  ])("%s", (got, want) => {
    expect(got).toBe(want);
  });
});

describe("windowed request rows", () => {
  it.each([
    // count, scrollTop, viewport → rows rendered
    [50_000, 0, 420, { start: 0, end: 26 }],
    [50_000, 30_000, 420, { start: 988, end: 1026 }],
    [50_000, 50_000 * 30, 420, { start: 49_988, end: 50_000 }],
    [5, 0, 420, { start: 0, end: 5 }],
    [0, 0, 420, { start: 0, end: 0 }],
  ])("%i rows at %i", (count, top, viewport, want) => {
    expect(fixedRowWindow(count, top, viewport, 30, 12)).toEqual(want);
  });
});
