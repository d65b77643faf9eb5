// Views benchmark, sub-agents: 20 sub-agents streaming at once, the frame
// times with the sub-agent panel open (its list and one sub-agent's own rows)
// against the same stream with the panel closed, in the same program run.
//
//   node bench/views/subagents.mjs KESTRUN_BINARY BREL_STANDIN
import { comparison, FRAME_CLOCK, median, openFolder, runBench, RUNS, withWindow } from "../lib/window.mjs";

const [binary, standin] = process.argv.slice(2);
const SUBAGENTS = 20;

// Sends the prompt and records every frame gap until the turn is over; with
// `open` the panel is opened as soon as the first sub-agent shows, and its
// first sub-agent's rows with it.
const STREAM_SCRIPT = `
  const [open, prompt, done] = arguments;
  ${FRAME_CLOCK}
  const t0 = performance.now();
  const clock = frameClock(true);
  let worst = 0, worstAt = 0, last = t0;
  let started = false;
  const rowCount = () => Number(document.querySelector(".rows")?.dataset.rowCount ?? 0);
  const start = rowCount();
  const tick = () => {
    const now = clock.tick();
    if (now - last > worst) {
      worst = now - last;
      worstAt = now - t0;
    }
    last = now;
    if (open) {
      const button = document.querySelector(".pane-strip [data-action=subagents]:not([aria-pressed=true])");
      if (button) button.click();
      const first = document.querySelector(".subagent-list .subagent-item");
      if (first && !document.querySelector(".subagent-detail")) first.click();
    }
    const status = document.querySelector(".pane")?.dataset.status;
    // A turn whose frames all land in one display frame never shows "running": its rows tell.
    if (status === "running" || rowCount() > start + 1) started = true;
    if (started && status === "idle") {
      const { long, frames } = clock.stats();
      return done({ worst, worstAt, long, frames, total: now - t0 });
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const ta = document.querySelector(".composer textarea");
  const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
  set.call(ta, prompt);
  ta.dispatchEvent(new Event("input", { bubbles: true }));
  setTimeout(() => ta.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })), 50);`;

const CLOSE_PANEL = `document.querySelector(".subagent-panel .side-panel-head .icon-btn")?.click(); return true;`;

function measureRun() {
  return withWindow({ binary, standin, prefix: "kestrun-bench-sub-", env: { BREL_STANDIN_DELAY_MS: "8" } }, async (d, { home }) => {
    await openFolder(d, home);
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
  });
}

async function main() {
  const closed = [];
  const open = [];
  for (let i = 0; i < RUNS; i++) {
    const r = await measureRun();
    closed.push(...r.closed);
    open.push(...r.open);
  }
  process.stdout.write(`${SUBAGENTS} sub-agents streaming at once, median of ${closed.length} turns per mode\n`);
  comparison(open, closed, "panel-closed floor")("worst frame with the panel open", "worst", "ms", "≤ 1.5");
  const longOpen = median(open.map((r) => r.long));
  const longClosed = median(closed.map((r) => r.long));
  const verdict = longOpen <= longClosed ? "aim met" : "misses its aim";
  process.stdout.write(`frames over 50 ms: ${longOpen} with the panel open, ${longClosed} closed (none beyond the floor's: ${verdict})\n`);
}

runBench(main);
