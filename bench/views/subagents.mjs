// Views benchmark, sub-agents: 20 sub-agents streaming at once, the frame
// times with the sub-agent panel open (its list and one sub-agent's own rows)
// against the same stream with the panel closed, in the same program run.
//
//   node bench/views/subagents.mjs KESTRUN_BINARY BREL_STANDIN
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { sleep, startDriver } from "../../ui/e2e/webdriver.mjs";

const [binary, standin] = process.argv.slice(2);
const SUBAGENTS = 20;
const RUNS = Number(process.env.BENCH_RUNS) || 3;

// Sends the prompt and records every frame gap until the turn is over; with
// `open` the panel is opened as soon as the first sub-agent shows, and its
// first sub-agent's rows with it.
const STREAM_SCRIPT = `
  const [open, prompt, done] = arguments;
  const t0 = performance.now();
  let last = t0, worst = 0, worstAt = 0;
  const gaps = [];
  let started = false;
  const rowCount = () => Number(document.querySelector(".rows")?.dataset.rowCount ?? 0);
  const start = rowCount();
  const tick = () => {
    const now = performance.now();
    const gap = now - last;
    last = now;
    gaps.push(gap);
    if (gap > worst) {
      worst = gap;
      worstAt = now - t0;
    }
    if (open) {
      const button = document.querySelector(".pane-strip [data-action=subagents]:not([aria-pressed=true])");
      if (button) button.click();
      const first = document.querySelector(".subagent-list .subagent-item");
      if (first && !document.querySelector(".subagent-detail")) first.click();
    }
    const status = document.querySelector(".pane")?.dataset.status;
    // A turn whose frames all land in one display frame never shows "running": its rows tell.
    if (status === "running" || rowCount() > start + 1) started = true;
    if (started && status === "idle") return done({ worst, worstAt, long: gaps.filter((g) => g > 50).length, frames: gaps.length, total: now - t0 });
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const ta = document.querySelector(".composer textarea");
  const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
  set.call(ta, prompt);
  ta.dispatchEvent(new Event("input", { bubbles: true }));
  setTimeout(() => ta.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })), 50);`;

const CLOSE_PANEL = `document.querySelector(".subagent-panel .side-panel-head .icon-btn")?.click(); return true;`;

async function measureRun() {
  const root = mkdtempSync(join(tmpdir(), "kestrun-bench-sub-"));
  const home = join(root, "home");
  mkdirSync(home, { recursive: true });
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    KESTRUN_STATE_DIR: join(root, "state"),
    KESTRUN_BREL_PATH: resolve(standin),
    BREL_STANDIN_DELAY_MS: "8",
    NO_AT_BRIDGE: "1",
  };
  const { d, server } = await startDriver(binary, env);
  try {
    await d.start(["--automation"]);
    await d.waitFor("[data-action=open-folder]", "the sidebar");
    await d.exec("window.__kestrunTestFolder = arguments[0];", home);
    await d.click("[data-action=open-folder]");
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle";`, "the engine");
    const prompt = `Divida o trabalho em subagentes:${SUBAGENTS}`;
    // Closed, open, open, closed: each mode sees the conversation as long, in turn.
    const closed = [];
    const open = [];
    for (const mode of [false, true, true, false]) {
      if (!mode) await d.exec(CLOSE_PANEL);
      const r = await d.execAsync(STREAM_SCRIPT, mode, prompt).catch(async (err) => {
        const state = await d.exec(`return [document.querySelector(".pane")?.dataset.status, document.querySelector(".composer textarea")?.value, document.querySelector(".rows")?.dataset.rowCount];`);
        throw new Error(`${err.message} (panel ${mode ? "open" : "closed"}; pane ${JSON.stringify(state)})`);
      });
      (mode ? open : closed).push(r);
      if (process.env.BENCH_VERBOSE) process.stderr.write(`${mode ? "open" : "closed"}: ${JSON.stringify(r)}\n`);
    }
    return { closed, open };
  } finally {
    await d.quit();
    server.kill("SIGTERM");
    await sleep(500);
    try {
      rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    } catch {
      // a cache written late; the temporary folder stays
    }
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const closed = [];
  const open = [];
  for (let i = 0; i < RUNS; i++) {
    const r = await measureRun();
    closed.push(...r.closed);
    open.push(...r.open);
  }
  const worstFloor = median(closed.map((r) => r.worst));
  const worstOpen = median(open.map((r) => r.worst));
  const longFloor = median(closed.map((r) => r.long));
  const longOpen = median(open.map((r) => r.long));
  process.stdout.write(`${SUBAGENTS} sub-agents streaming at once, median of ${closed.length} turns per mode\n`);
  process.stdout.write(
    `worst frame: ${worstOpen.toFixed(1)} ms with the panel open (panel-closed floor ${worstFloor.toFixed(1)} ms, ratio ${(worstOpen / worstFloor).toFixed(2)}, aim <= 1.5)\n`,
  );
  process.stdout.write(`frames over 50 ms: ${longOpen} with the panel open, ${longFloor} closed (aim: none beyond the floor's)\n`);
}

main().catch((err) => {
  console.error(`bench failed: ${err.message}`);
  process.exit(1);
});
