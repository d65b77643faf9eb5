// Views benchmark: a 2,000-row conversation opened from history (time to the
// first rows and to fully interactive) and a streamed reply at the stand-in's
// fastest rate (frames over 50 ms), each against the same page with the rows
// rendered as plain text.
//
//   node bench/views/views.mjs KESTRUN_BINARY BREL_STANDIN
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { comparison, FRAME_CLOCK, runBench, RUNS, withWindow } from "../lib/window.mjs";

const [binary, standin] = process.argv.slice(2);
const ROWS = 2000;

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
  ${FRAME_CLOCK}
  const clock = frameClock(true);
  const rowCount = () => Number(document.querySelector(".rows")?.dataset.rowCount);
  const start = rowCount();
  const tick = () => {
    clock.tick();
    // The reply at full speed can start and end within one frame: done once
    // the turn's rows are in and the tab is idle again.
    if (rowCount() > start + 1 && document.querySelector(".pane")?.dataset.status === "idle") {
      const { long, worst } = clock.stats();
      return done({ long, worst });
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const ta = document.querySelector(".composer textarea");
  const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
  set.call(ta, "Resuma esta conversa inteira em detalhe.");
  ta.dispatchEvent(new Event("input", { bubbles: true }));
  setTimeout(() => ta.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })), 50);`;

function measure(plain) {
  const prepare = ({ home }) => sessionFile(home);
  return withWindow({ binary, standin, env: { BREL_STANDIN_DELAY_MS: "0" }, prepare }, async (d) => {
    await d.waitFor(".sessions .session", "the conversation list");
    await d.exec("window.__kestrunPlainRows = arguments[0];", plain);
    const open = await d.execAsync(OPEN_SCRIPT);
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle";`, "the engine");
    const stream = await d.execAsync(STREAM_SCRIPT);
    return { ...open, ...stream };
  });
}

async function main() {
  const results = { plain: [], views: [] };
  for (let i = 0; i < RUNS; i++) {
    results.plain.push(await measure(true));
    results.views.push(await measure(false));
  }
  const line = comparison(results.views, results.plain, "plain-text floor");
  process.stdout.write(`${ROWS}-row conversation from history, median of ${RUNS} runs\n`);
  line("first rows", "first", "ms");
  line("fully interactive", "interactive", "ms");
  line("streaming: frames over 50 ms", "long", "frames");
  line("streaming: longest frame", "worst", "ms");
}

runBench(main);
