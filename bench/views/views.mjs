// Views benchmark: a 2,000-row conversation opened from history (time to the
// first rows and to fully interactive) and a streamed reply at the stand-in's
// fastest rate (frames over 50 ms), each against the same page with the rows
// rendered as plain text.
//
//   node bench/views/views.mjs KESTRUN_BINARY BREL_STANDIN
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
  let last = performance.now(), long = 0, worst = 0;
  const rowCount = () => Number(document.querySelector(".rows")?.dataset.rowCount);
  const start = rowCount();
  const tick = () => {
    const now = performance.now();
    const gap = now - last;
    last = now;
    if (gap > 50) long++;
    worst = Math.max(worst, gap);
    // The reply at full speed can start and end within one frame: done once
    // the turn's rows are in and the tab is idle again.
    if (rowCount() > start + 1 && document.querySelector(".pane")?.dataset.status === "idle") return done({ long, worst });
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const ta = document.querySelector(".composer textarea");
  const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
  set.call(ta, "Resuma esta conversa inteira em detalhe.");
  ta.dispatchEvent(new Event("input", { bubbles: true }));
  setTimeout(() => ta.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })), 50);`;

async function measure(plain) {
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
    BREL_STANDIN_DELAY_MS: "0",
    NO_AT_BRIDGE: "1",
  };
  const { d, server } = await startDriver(binary, env);
  try {
    await d.start(["--automation"]);
    await d.waitFor(".sessions .session", "the conversation list");
    await d.exec("window.__kestrunPlainRows = arguments[0];", plain);
    const open = await d.execAsync(OPEN_SCRIPT);
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle";`, "the engine");
    const stream = await d.execAsync(STREAM_SCRIPT);
    return { ...open, ...stream };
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
  const results = { plain: [], views: [] };
  for (let i = 0; i < RUNS; i++) {
    results.plain.push(await measure(true));
    results.views.push(await measure(false));
  }
  const m = (mode, key) => median(results[mode].map((r) => r[key]));
  const line = (label, key, unit) => {
    const floor = m("plain", key);
    const ours = m("views", key);
    const ratio = floor > 0 ? (ours / floor).toFixed(2) : "n/a";
    process.stdout.write(`${label}: ${ours.toFixed(1)} ${unit} (plain-text floor ${floor.toFixed(1)} ${unit}, ratio ${ratio})\n`);
  };
  process.stdout.write(`${ROWS}-row conversation from history, median of ${RUNS} runs\n`);
  line("first rows", "first", "ms");
  line("fully interactive", "interactive", "ms");
  line("streaming: frames over 50 ms", "long", "frames");
  line("streaming: longest frame", "worst", "ms");
}

main().catch((err) => {
  console.error(`bench failed: ${err.message}`);
  process.exit(1);
});
