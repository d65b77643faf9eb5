// Statistics views benchmark, in the real window:
// - the requests list with 50,000 rows (limit=50000 over a fixture of that
//   size): time to the first rows and the frames while scrolling, against the
//   same rows as plain text in the same kind of run;
// - a session trace of about 10,000 spans: frames while zooming and panning,
//   against drawing the same rectangles without labels on a plain canvas.
//
//   node bench/stats-views/stats_views.mjs KESTRUN_BINARY BREL_STANDIN STATS_FIXTURE
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { comparison, noneBeyondFloor, FRAME_CLOCK, median, plainRowsFloor, runBench, RUNS, scrollFrames, withWindow } from "../lib/window.mjs";

const [binary, standin, fixture, floorBinary] = process.argv.slice(2);
// The plain table's lines, kept from a plain run for the default-engine floor.
let plainLines;
const ROWS = 50_000;
const TRACE_STEPS = 3400; // a prompt, a model request and a tool call each: about 10,000 spans
const FRAMES = 90;

function iso(ms) {
  return new Date(ms).toISOString();
}

/** A long session: every step a prompt, a model request with a tool call, its start and result. */
function traceSession(path) {
  const lines = [];
  let t = Date.now() - TRACE_STEPS * 2000;
  lines.push({ type: "session", id: "h0", timestamp: iso(t), cwd: "/w/trace-bench" });
  lines.push({ type: "title", id: "title", parentId: "h0", timestamp: iso(t), title: "trace-bench" });
  let parent = "title";
  for (let k = 0; k < TRACE_STEPS; k++) {
    t += 2000;
    lines.push({ type: "message", id: `u${k}`, parentId: parent, timestamp: iso(t), message: { role: "user", content: `passo ${k}` } });
    lines.push({
      type: "message",
      id: `a${k}`,
      parentId: `u${k}`,
      timestamp: iso(t + 800),
      message: {
        role: "assistant",
        model: "m1",
        timestamp: t,
        duration: 800,
        content: [{ type: "toolCall", id: `c${k}`, name: k % 3 ? "bash" : "read", arguments: { command: `grep -rn coisa src/${k}` } }],
        usage: { input: 1200, output: 300, cost: { total: 0.01 } },
      },
    });
    lines.push({ type: "custom", customType: "tool_execution_start", id: `x${k}`, parentId: `a${k}`, timestamp: iso(t + 810), data: { toolCallId: `c${k}`, args: {} } });
    lines.push({ type: "message", id: `r${k}`, parentId: `x${k}`, timestamp: iso(t + 1500), message: { role: "toolResult", toolCallId: `c${k}`, toolName: "bash", content: [{ type: "text", text: "ok" }] } });
    parent = `r${k}`;
  }
  writeFileSync(path, lines.map((l) => JSON.stringify(l)).join("\n") + "\n");
}

// Frames while a body scrolls by a fixed step per frame.
const SCROLL_FRAMES = scrollFrames(FRAMES);

const TABLE_VIEWS = `
  const done = arguments[arguments.length - 1];
  ${SCROLL_FRAMES}
  const select = document.querySelector("[data-action=request-limit]");
  const t0 = performance.now();
  select.value = "${ROWS}";
  select.dispatchEvent(new Event("change", { bubbles: true }));
  const tick = () => {
    const table = document.querySelector("[data-table=recent]");
    if (table?.querySelector("[data-rows='${ROWS}']") && table.querySelector(".wtable-row")) {
      const first = performance.now() - t0;
      return frames(table.querySelector(".wtable-body"), (f) => done({ first, ...f }));
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;

const TABLE_PLAIN = `
  const done = arguments[arguments.length - 1];
  ${SCROLL_FRAMES}
  const t0 = performance.now();
  window.__KESTRUN__.invoke("stats_get", { path: "/api/stats/recent?limit=${ROWS}" }).then((text) => {
    const rows = JSON.parse(text);
    const pre = document.createElement("pre");
    pre.style.cssText = "position:fixed;inset:120px 40px auto 40px;height:420px;overflow:auto;margin:0;background:#fff;z-index:9;font:12px monospace";
    window.__kestrunBenchLines = rows.map((r) => [r.timestamp, r.model, r.provider, r.agentType, r.usage?.totalTokens, r.duration, r.usage?.cost?.total, r.stopReason].join("  "));
    pre.textContent = window.__kestrunBenchLines.join("\\n");
    document.body.append(pre);
    requestAnimationFrame(() => {
      const first = performance.now() - t0;
      frames(pre, (f) => { pre.remove(); done({ first, ...f }); });
    });
  });`;

// Zoom in step by step around the middle, then pan: one wheel event per frame.
const WHEEL_FRAMES = `
  ${FRAME_CLOCK}
  const wheelFrames = (apply, done) => {
    const clock = frameClock();
    let n = 0;
    const step = () => {
      clock.tick();
      if (n >= ${FRAMES}) {
        const { worst, long, mean } = clock.stats();
        return done({ worst, long, mean });
      }
      apply(n < ${FRAMES / 2} ? { zoom: true } : { zoom: false });
      n++;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  };`;

const TRACE_VIEWS = `
  const done = arguments[arguments.length - 1];
  ${WHEEL_FRAMES}
  const canvas = document.querySelector(".timeline canvas");
  const r = canvas.getBoundingClientRect();
  wheelFrames(({ zoom }) => {
    canvas.dispatchEvent(new WheelEvent("wheel", { bubbles: true, cancelable: true, clientX: r.left + r.width * 0.6, clientY: r.top + 30, deltaY: zoom ? -100 : 100, shiftKey: !zoom }));
  }, (f) => done({ spans: Number(document.querySelector(".timeline").dataset.points), ...f }));`;

// The floor: the same spans as bare rectangles, the same zoom and pan, no labels.
const TRACE_PLAIN = `
  const done = arguments[arguments.length - 1];
  ${WHEEL_FRAMES}
  const file = arguments[0];
  window.__KESTRUN__.invoke("stats_get", { path: "/api/session/trace?file=" + encodeURIComponent(file) }).then((text) => {
    const trace = JSON.parse(text);
    const rects = [];
    trace.tracks.forEach((t) => t.spans.forEach((s, i) => rects.push([s.start, s.end, i % 3])));
    const canvas = document.createElement("canvas");
    const width = document.querySelector(".stats-body").clientWidth - 40;
    const height = 22 + 3 * 20;
    canvas.width = width; canvas.height = height;
    canvas.style.cssText = "position:fixed;left:20px;top:200px;z-index:9;background:#fff";
    document.body.append(canvas);
    const g = canvas.getContext("2d");
    const lo = trace.startedAt, hi = trace.endedAt;
    let view = { start: lo, end: hi };
    let pending = false;
    const paint = () => {
      pending = false;
      g.clearRect(0, 0, width, height);
      const scale = (width - 180) / (view.end - view.start);
      g.fillStyle = "#2256c0";
      for (const [s, e, row] of rects) {
        if (e < view.start || s > view.end) continue;
        g.fillRect(180 + (s - view.start) * scale, 24 + row * 20, Math.max(1, (e - s) * scale), 16);
      }
    };
    wheelFrames(({ zoom }) => {
      const w = view.end - view.start;
      if (zoom) { const a = view.start + w * 0.6; const nw = w * 0.8; view = { start: a - nw * 0.6, end: a + nw * 0.4 }; }
      else { const d = w / 5; view = { start: Math.min(view.start + d, hi - w), end: Math.min(view.end + d, hi) }; }
      if (!pending) { pending = true; requestAnimationFrame(paint); }
    }, (f) => { canvas.remove(); done({ spans: rects.length, ...f }); });
  });`;

function measure(plain, fixtureEnv, traceFile) {
  return withWindow({ binary, standin, prefix: "kestrun-bench-stats-", env: fixtureEnv }, async (d) => {
    // 50,000 rows take a while on a loaded machine: let the page scripts run long.
    await d.req("POST", d.s("/timeouts"), { script: 300_000 });
    await d.click("[data-action=open-stats]");
    await d.click(".stats-tabs [data-value=requests]");
    await d.waitScript(`return document.querySelector(".stats-ready[data-ready=requests]") ? true : null;`, "the requests list");
    const table = await d.execAsync(plain ? TABLE_PLAIN : TABLE_VIEWS);
    if (plain && !plainLines) plainLines = await d.exec("return window.__kestrunBenchLines;");
    // Open the long session's trace.
    await d.click(".stats-tabs [data-value=sessions]");
    await d.waitScript(`return document.querySelector(".stats-ready[data-ready=sessions]") ? true : null;`, "the session list");
    await d.exec(`const i = document.querySelector(".session-search input"); i.value = "trace-bench"; i.form.requestSubmit();`);
    await d.waitScript(`const rows = document.querySelectorAll("[data-table=sessions] tbody tr"); return rows.length === 1 ? (rows[0].click(), true) : null;`, "the long session");
    await d.waitScript(`const t = document.querySelector(".timeline"); return t && Number(t.dataset.points) > 0 ? true : null;`, "the trace");
    // Both modes start from a settled page: the trace's first layout and paint are done.
    await d.execAsync(`const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 1000)));`);
    const trace = await d.execAsync(plain ? TRACE_PLAIN : TRACE_VIEWS, traceFile);
    return { table, trace };
  });
}

async function main() {
  const root = mkdtempSync(join(tmpdir(), "kestrun-bench-stats-fixture-"));
  try {
    const exports = execFileSync(resolve(fixture), [join(root, "fx"), "--requests", String(ROWS), "--sessions", "40", "--days", "30"], { encoding: "utf8" });
    const fixtureEnv = Object.fromEntries([...exports.matchAll(/^export (\w+)='([^']*)'$/gm)].map((m) => [m[1], m[2]]));
    const sessions = join(fixtureEnv.KESTRUN_AGENT_DIR, "sessions", "--w-trace-bench--");
    mkdirSync(sessions, { recursive: true });
    const traceFile = join(sessions, "2026-01-01T00-00-00-000Z_trace-bench.jsonl");
    traceSession(traceFile);
    const results = { plain: [], views: [] };
    for (let i = 0; i < RUNS; i++) {
      results.plain.push(await measure(true, fixtureEnv, traceFile));
      results.views.push(await measure(false, fixtureEnv, traceFile));
    }
    const compare = comparison(results.views, results.plain, "floor");
    const line = (label, part, key, unit, aim) => compare(label, (r) => r[part][key], unit, aim);
    const m = (mode, part, key) => median(results[mode].map((r) => r[part][key]));
    process.stdout.write(`requests list, ${ROWS} rows, median of ${RUNS} runs\n`);
    line("first rows", "table", "first", "ms", "≤ 1.5");
    line("scroll: mean frame", "table", "mean", "ms", "≤ 1.5");
    line("scroll: worst frame", "table", "worst", "ms", "≤ 1.5");
    line("scroll: frames over 50 ms", "table", "long", "frames", noneBeyondFloor("none the floor lacks"));
    const bare = await plainRowsFloor(floorBinary, plainLines);
    const against = comparison(
      results.views.map((r) => r.table),
      bare,
      "plain rows in a default-engine window",
    );
    against("first rows", "first", "ms", "≤ 1.5");
    against("scroll: worst frame", "worst", "ms", "≤ 1.5");
    against("scroll: frames over 50 ms", "long", "frames", noneBeyondFloor("none the floor lacks"));
    process.stdout.write(`session trace, ${m("views", "trace", "spans")} spans (floor ${m("plain", "trace", "spans")} rectangles)\n`);
    line("zoom and pan: mean frame", "trace", "mean", "ms", "≤ 2");
    line("zoom and pan: worst frame", "trace", "worst", "ms", "≤ 2");
    line("zoom and pan: frames over 50 ms", "trace", "long", "frames", noneBeyondFloor("none the floor lacks"));
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

runBench(main);
