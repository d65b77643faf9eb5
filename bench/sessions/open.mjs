// A long conversation opened in the real window: the time from a click on it
// in the list to its last rows painted, against a bare default-engine page of
// the floor window that reads the same file, parses the same answer text the
// program hands its page, and paints the last messages as plain rows.
//
//   node bench/sessions/open.mjs KESTRUN_BINARY BREL_STANDIN FLOOR_WINDOW SESSION_FILE ANSWER_FILE
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { barePage, comparison, removeFolder, runBench, RUNS, withFloorWindow, withWindow } from "../lib/window.mjs";

const [binary, standin, floorBinary, sessionPath, answerPath] = process.argv.slice(2);

/** The session file with its header naming `home` as its folder, in the agent's sessions folder for `home`. */
function placeSession(home, body) {
  const dir = join(home, ".kestrun/agent/sessions", `--${home.replace(/\//g, "-").replace(/^-/, "")}--`);
  mkdirSync(dir, { recursive: true });
  const header = JSON.stringify({ type: "session", version: 3, id: "bench-large", timestamp: new Date().toISOString(), cwd: home });
  writeFileSync(join(dir, "large.jsonl"), Buffer.concat([Buffer.from(header), body]));
}

// Clicks the conversation and waits, frame by frame, for the list to show
// its end: rows in, and nothing left below the rendered ones.
const OPEN_SCRIPT = `
  const done = arguments[arguments.length - 1];
  const t0 = performance.now();
  document.querySelector(".sessions .session").click();
  const tick = () => {
    const rows = document.querySelector(".rows");
    const end = rows?.lastElementChild;
    if (rows && Number(rows.dataset.rowCount) > 0 && rows.querySelector("[data-row-id]") && end && end.style.height === "0px" && rows.scrollTop + rows.clientHeight >= rows.scrollHeight - 1) {
      return done({ last: performance.now() - t0, rows: Number(rows.dataset.rowCount) });
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;

// The floor: read the session file, parse the answer, show the last
// messages' texts as plain rows scrolled to the end.
const FLOOR_SCRIPT = `
  const done = arguments[arguments.length - 1];
  const [fileUrl, answerUrl] = arguments;
  const read = async (url) => {
    const response = await fetch(url);
    return response.arrayBuffer();
  };
  (async () => {
    document.body.replaceChildren();
    const t0 = performance.now();
    const file = await read(fileUrl);
    const answer = JSON.parse(new TextDecoder().decode(await read(answerUrl)));
    const box = document.createElement("div");
    box.style.cssText = "position:fixed;inset:0;overflow:auto;font:13px sans-serif";
    for (const message of answer.messages.slice(-30)) {
      const row = document.createElement("div");
      row.style.cssText = "white-space:pre-wrap;padding:4px 8px";
      const parts = Array.isArray(message.content) ? message.content : [{ text: String(message.content) }];
      row.textContent = parts.map((p) => p.text ?? p.thinking ?? JSON.stringify(p.arguments ?? "")).join("\\n").slice(0, 4000);
      box.appendChild(row);
    }
    document.body.appendChild(box);
    box.scrollTop = box.scrollHeight;
    requestAnimationFrame(() => done({ last: performance.now() - t0, bytes: file.byteLength, messages: answer.messages.length }));
  })().catch((err) => done({ error: String(err) }));`;

async function main() {
  const body = readFileSync(sessionPath);
  const rest = body.subarray(body.indexOf(10));
  const ours = [];
  for (let i = 0; i < RUNS; i++) {
    const prepare = ({ home }) => placeSession(home, rest);
    ours.push(
      await withWindow({ binary, standin, prepare }, async (d) => {
        await d.waitFor(".sessions .session", "the conversation list");
        await d.req("POST", d.s("/timeouts"), { script: 300_000 });
        return d.execAsync(OPEN_SCRIPT);
      }),
    );
  }
  const folder = mkdtempSync(join(tmpdir(), "kestrun-bench-open-"));
  try {
    const page = barePage(folder, {});
    const floor = await withFloorWindow(floorBinary, page, async (fd) => {
      await fd.req("POST", fd.s("/timeouts"), { script: 300_000 });
      const results = [];
      for (let i = 0; i < RUNS; i++) {
        const r = await fd.execAsync(FLOOR_SCRIPT, `file://${resolve(sessionPath)}`, `file://${resolve(answerPath)}`);
        if (r.error) throw new Error(r.error);
        results.push(r);
      }
      return results;
    });
    process.stdout.write(`${(body.length / 1e6).toFixed(0)} MB conversation (${ours[0].rows} rows) opened from the list, median of ${RUNS} runs\n`);
    const line = comparison(ours, floor, "read, parse and plain rows in a default-engine window");
    line("to its last rows painted", "last", "ms", "≤ 2");
  } finally {
    removeFolder(folder);
  }
}

runBench(main);
