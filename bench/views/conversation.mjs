// What the conversation benchmarks share: a 2,000-row conversation written
// into the home before the program starts, the page script that opens it from
// the list, and the one that sends a prompt and clocks the frames of the reply.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { FRAME_CLOCK } from "../lib/window.mjs";

export const ROWS = 2000;

/** The text of the conversation's row `i`: questions and answers in turn. */
export function rowText(i) {
  return i % 2 === 0
    ? `Pergunta ${i}: explique o trecho ${i}.`
    : `## Resposta ${i}\n\nO trecho usa **negrito**, \`código\` e uma lista:\n\n- item um\n- item dois\n\n\`\`\`ts\nconst x${i} = ${i};\n\`\`\``;
}

/** Writes the conversation into the agent's sessions folder for `home`. */
export function sessionFile(home) {
  const dir = join(home, ".kestrun/agent/sessions", `--${home.replace(/\//g, "-").replace(/^-/, "")}--`);
  mkdirSync(dir, { recursive: true });
  const lines = [{ type: "session", version: 3, id: "bench-0001", timestamp: new Date().toISOString(), cwd: home }];
  let parent = null;
  for (let i = 0; i < ROWS; i++) {
    const user = i % 2 === 0;
    const text = rowText(i);
    const message = user
      ? { role: "user", content: [{ type: "text", text }], timestamp: Date.now() }
      : { role: "assistant", content: [{ type: "text", text }], stopReason: "stop", model: "standin-1", timestamp: Date.now() };
    const id = `e${i}`;
    lines.push({ type: "message", id, parentId: parent, timestamp: new Date().toISOString(), message });
    parent = id;
  }
  writeFileSync(join(dir, "bench.jsonl"), lines.map((l) => JSON.stringify(l)).join("\n") + "\n");
}

/** Opens the conversation from the list: time to its first rows and to fully interactive. */
export const OPEN_SCRIPT = `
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

/**
 * Sends a prompt and clocks every frame until the reply is in: the frame
 * clock's figures, and the rows pushed to a watching phone, if any.
 */
export const STREAM_SCRIPT = `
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
      return done({ ...clock.stats(), pushes: window.__kestrunPhone?.counts.pushes ?? 0 });
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const ta = document.querySelector(".composer textarea");
  const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
  set.call(ta, "Resuma esta conversa inteira em detalhe.");
  ta.dispatchEvent(new Event("input", { bubbles: true }));
  setTimeout(() => ta.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })), 50);`;
