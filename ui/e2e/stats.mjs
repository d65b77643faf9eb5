// End-to-end test of the statistics window: the real kestrun window driven by
// WebKitWebDriver over a statistics tree written by programs/stats-fixture.
//
//   node e2e/stats.mjs KESTRUN_BINARY BREL_STANDIN STATS_FIXTURE [ARTIFACT_DIR]
//
// Run it inside `xvfb-run -a dbus-run-session`. Every dashboard opens for
// "7d" and "all" with its charts and tables filled; a recent request opens
// its detail; a session opens its trace. Screenshots of the overview, the
// providers and the trace land in ARTIFACT_DIR.
import { execFileSync } from "node:child_process";
import { join, resolve } from "node:path";
import { makeTestRoot, parseArgs, runMain, withApp } from "./harness.mjs";

const { binary, standin, fixture, artifacts } = parseArgs("stats.mjs", { extra: { fixture: "STATS_FIXTURE" } });

const DASHBOARDS = ["overview", "costs", "models", "providers", "tools", "speed", "folders", "requests", "sessions", "gain", "frustration"];
// Dashboards whose fixture data must show in a chart (the others in tables).
const CHARTED = new Set(["overview", "costs", "models", "providers", "tools", "speed", "gain"]);

// What the shown dashboard holds: its charts (points, drawn canvases) and tables (rows).
const CONTENT_SCRIPT = `
  const panel = document.querySelector(".stats-ready");
  if (!panel) return null;
  const charts = Array.from(panel.querySelectorAll("[data-chart]")).map((c) => ({
    name: c.dataset.chart,
    points: Number(c.dataset.points),
    drawn: !!c.querySelector("canvas"),
  }));
  const tables = Array.from(panel.querySelectorAll("[data-table]")).map((t) => ({
    name: t.dataset.table,
    rows: Number(t.querySelector("[data-rows]")?.dataset.rows ?? 0),
  }));
  return { charts, tables, error: document.querySelector(".stats-body .error")?.textContent ?? null };`;

function fail(message) {
  throw new Error(message);
}

async function main() {
  const test = makeTestRoot("kestrun-stats-e2e-", standin);
  const exports = execFileSync(resolve(fixture), [join(test.root, "fixture"), "--requests", "600", "--sessions", "12", "--days", "60"], { encoding: "utf8" });
  const fixtureEnv = Object.fromEntries([...exports.matchAll(/^export (\w+)='([^']*)'$/gm)].map((m) => [m[1], m[2]]));
  if (!fixtureEnv.KESTRUN_CONFIG_DIR || !fixtureEnv.KESTRUN_AGENT_DIR) {
    test.cleanup();
    fail(`stats-fixture printed no folders: ${exports}`);
  }
  Object.assign(test.env, fixtureEnv);
  await withApp(test, { binary, artifacts, failureShot: "stats-failure" }, async ({ d, shot }) => {
    await d.click("[data-action=open-stats]");
    await d.waitFor(".stats", "the statistics window");

    for (const range of ["7d", "all"]) {
      await d.click(`.range-picker [data-value="${range}"]`);
      for (const dash of DASHBOARDS) {
        await d.click(`.stats-tabs [data-value="${dash}"]`);
        const content = await d.waitScript(
          `const p = document.querySelector(".stats-ready[data-ready='${dash}'][data-loaded-range='${range}']");
           if (p && p.getAttribute("aria-busy") !== "true") return true;
           const e = document.querySelector(".stats-body .error");
           return e ? "error: " + e.textContent : null;`,
          `${dash} for ${range}`,
        );
        if (content !== true) fail(`${dash} (${range}) failed: ${content}`);
        // Charts draw on the next frames.
        const seen = await d.waitScript(
          `const r = (() => { ${CONTENT_SCRIPT} })();
           return r && r.charts.every((c) => c.points === 0 || c.drawn) ? r : null;`,
          `the charts of ${dash} for ${range}`,
        );
        const filledCharts = seen.charts.filter((c) => c.points > 0);
        const filledTables = seen.tables.filter((t) => t.rows > 0);
        if (CHARTED.has(dash) && filledCharts.length === 0) fail(`${dash} (${range}) has no filled chart: ${JSON.stringify(seen)}`);
        if (!CHARTED.has(dash) && filledTables.length === 0) fail(`${dash} (${range}) has no filled table: ${JSON.stringify(seen)}`);
        process.stdout.write(`${range} ${dash}: ${filledCharts.length} charts, ${filledTables.length} tables filled\n`);
        if (range === "all" && (dash === "overview" || dash === "providers")) await shot(`stats-${dash}`);
      }
    }

    // A recent request opens its detail.
    await d.click(".stats-tabs [data-value=requests]");
    await d.click("[data-table=recent] .wtable-row[data-index='0']");
    await d.waitFor(".request-body", "the request detail");
    await d.waitScript(`return document.querySelector(".request-body [data-entry]") || document.querySelector(".request-body .muted") ? true : null;`, "the request's session entry");
    await shot("stats-request");
    await d.click("[data-action=request-close]");

    // A session opens its trace.
    await d.click(".stats-tabs [data-value=sessions]");
    await d.waitScript(`return document.querySelector(".stats-ready[data-ready=sessions]") ? true : null;`, "the session list");
    // The session with the most requests makes the fullest timeline.
    await d.exec(`
      const rows = Array.from(document.querySelectorAll("[data-table=sessions] tbody tr"));
      const count = (tr) => Number(tr.children[3].textContent.replace(/\\D/g, "")) || 0;
      rows.sort((a, b) => count(b) - count(a))[0].click();`);
    const spans = await d.waitScript(
      `const t = document.querySelector(".timeline[data-chart=trace]");
       if (t) return Number(t.dataset.points) > 0 ? Number(t.dataset.points) : "empty";
       const e = document.querySelector(".trace .error");
       return e ? "error: " + e.textContent : null;`,
      "the session trace",
    );
    if (typeof spans !== "number") fail(`the trace did not open: ${spans}`);
    // The header names the conversation and its folder; the session file only on hover.
    const head = await d.exec(
      `const h = document.querySelector(".trace-head [data-trace-name]"); return { text: h.textContent, file: h.title, trace: document.querySelector(".trace").dataset.trace };`,
    );
    if (head.file !== head.trace || head.text.includes(head.trace) || head.text.includes(".jsonl")) fail(`the trace header shows the session file: ${JSON.stringify(head)}`);
    // Keys reach the timeline: zoom in and walk to the first span's card.
    await d.exec(`const c = document.querySelector(".timeline canvas"); c.focus();
      for (const key of ["+", "ArrowDown"]) c.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));`);
    await d.waitFor(".span-card", "the focused span's card");
    await shot("stats-trace");
    process.stdout.write(`trace: ${spans} spans\n`);
  });
}

runMain(async () => {
  await main();
  process.stdout.write("stats e2e: ok\n");
});
