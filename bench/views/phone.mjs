// A streamed reply in a 2,000-row conversation (one delta every 20 ms, so the
// reply spans many frames) while one phone watches the tab (its rows pushed
// as they change), against the same page and reply with no phone in the same
// run: mean and longest frame, and frames over 50 ms.
//
//   node bench/views/phone.mjs KESTRUN_BINARY BREL_STANDIN
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { sleep, startDriver } from "../../ui/e2e/webdriver.mjs";

const [binary, standin] = process.argv.slice(2);
const ROWS = 2000;
const RUNS = Number(process.env.BENCH_RUNS) || 3;

function sessionFile(home) {
  const dir = join(home, ".kestrun/agent/sessions", `--${home.replace(/\//g, "-").replace(/^-/, "")}--`);
  mkdirSync(dir, { recursive: true });
  const lines = [{ type: "session", version: 3, id: "bench-0001", timestamp: new Date().toISOString(), cwd: home }];
  let parent = null;
  for (let i = 0; i < ROWS; i++) {
    const user = i % 2 === 0;
    const text = user
      ? `Pergunta ${i}: explique o trecho ${i}.`
      : `## Resposta ${i}\n\nO trecho usa **negrito**, \`código\` e uma lista:\n\n- item um\n- item dois\n\n\`\`\`ts\nconst x${i} = ${i};\n\`\`\``;
    const message = user
      ? { role: "user", content: [{ type: "text", text }], timestamp: Date.now() }
      : { role: "assistant", content: [{ type: "text", text }], stopReason: "stop", model: "standin-1", timestamp: Date.now() };
    const id = `e${i}`;
    lines.push({ type: "message", id, parentId: parent, timestamp: new Date().toISOString(), message });
    parent = id;
  }
  writeFileSync(join(dir, "bench.jsonl"), lines.map((l) => JSON.stringify(l)).join("\n") + "\n");
}

const OPEN_SCRIPT = `
  const done = arguments[arguments.length - 1];
  const t0 = performance.now();
  document.querySelector(".sessions .session").click();
  let first;
  const tick = () => {
    const rows = document.querySelector(".rows");
    if (first === undefined && rows && Number(rows.dataset.rowCount) === ${ROWS} && rows.querySelector("[data-row-id]")) first = performance.now() - t0;
    if (first === undefined) return requestAnimationFrame(tick);
    // Interactive: the main thread is free again after the rows settled.
    setTimeout(() => done({ first, interactive: performance.now() - t0 }), 0);
  };
  requestAnimationFrame(tick);`;

const STREAM_SCRIPT = `
  const done = arguments[arguments.length - 1];
  const t0 = performance.now();
  let last = t0, long = 0, worst = 0, frames = 0;
  const rowCount = () => Number(document.querySelector(".rows")?.dataset.rowCount);
  const start = rowCount();
  const tick = () => {
    const now = performance.now();
    const gap = now - last;
    last = now;
    if (gap > 50) long++;
    worst = Math.max(worst, gap);
    frames++;
    // The reply at full speed can start and end within one frame: done once
    // the turn's rows are in and the tab is idle again.
    if (rowCount() > start + 1 && document.querySelector(".pane")?.dataset.status === "idle") return done({ long, worst, mean: (now - t0) / frames, pushes: window.__kestrunPhone?.counts.pushes ?? 0 });
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const ta = document.querySelector(".composer textarea");
  const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
  set.call(ta, "Resuma esta conversa inteira em detalhe.");
  ta.dispatchEvent(new Event("input", { bubbles: true }));
  setTimeout(() => ta.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })), 50);`;

async function measure(phone) {
  const root = mkdtempSync(join(tmpdir(), "kestrun-bench-"));
  const home = join(root, "home");
  mkdirSync(home, { recursive: true });
  sessionFile(home);
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    KESTRUN_STATE_DIR: join(root, "state"),
    KESTRUN_BREL_PATH: resolve(standin),
    BREL_STANDIN_DELAY_MS: process.env.BENCH_DELTA_MS ?? "20",
    NO_AT_BRIDGE: "1",
  };
  const { d, server } = await startDriver(binary, env);
  try {
    await d.start(["--automation"]);
    await d.waitFor(".sessions .session", "the conversation list");
    await d.execAsync(OPEN_SCRIPT);
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle";`, "the engine");
    if (phone) await d.exec("return window.__kestrunPhone.watchActive();");
    return await d.execAsync(STREAM_SCRIPT);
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
  const results = { none: [], phone: [] };
  for (let i = 0; i < RUNS; i++) {
    results.none.push(await measure(false));
    results.phone.push(await measure(true));
  }
  const m = (mode, key) => median(results[mode].map((r) => r[key]));
  const line = (label, key, unit, aim) => {
    const floor = m("none", key);
    const ours = m("phone", key);
    const ratio = floor > 0 ? (ours / floor).toFixed(2) : "n/a";
    process.stdout.write(`${label}: ${ours.toFixed(1)} ${unit} (no-phone floor ${floor.toFixed(1)} ${unit}, ratio ${ratio}, aim ${aim})\n`);
  };
  process.stdout.write(`streamed reply with one phone watching the tab, median of ${RUNS} runs (${m("phone", "pushes")} pushes)\n`);
  line("streaming: mean frame", "mean", "ms", "<= 1.2");
  line("streaming: longest frame", "worst", "ms", "<= 1.5");
  line("streaming: frames over 50 ms", "long", "frames", "none beyond the floor's");
}

main().catch((err) => {
  console.error(`bench failed: ${err.message}`);
  process.exit(1);
});
