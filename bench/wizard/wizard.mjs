// First-run wizard benchmark, in the real window: a terminal agent's folder
// with 5,000 conversations. Time from the scan's start to the first rows on
// screen, and the frames while the list scrolls, against the same chats read
// with the same command and drawn as plain-text rows in the same page.
//
//   node bench/wizard/wizard.mjs KESTRUN_BINARY BREL_STANDIN
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { comparison, noneBeyondFloor, plainRowsFloor, removeFolder, runBench, RUNS, scrollFrames, withWindow } from "../lib/window.mjs";

const [binary, standin, floorBinary] = process.argv.slice(2);
const CHATS = 5000;
const FRAMES = 90;

function fakeFolder(home) {
  const t0 = Date.parse("2026-06-01T00:00:00Z");
  for (let p = 0; p < 50; p++) {
    const folder = join(home, ".brel", "agent", "sessions", `--w-projeto-${p}--`);
    mkdirSync(folder, { recursive: true });
    for (let k = 0; k < CHATS / 50; k++) {
      const n = p * (CHATS / 50) + k;
      const when = new Date(t0 + n * 60_000).toISOString();
      const header = { type: "session", id: `s-${n}`, cwd: `/w/projeto-${p}`, title: `Conversa ${n} sobre o módulo ${p}`, timestamp: when };
      const msg = { type: "message", id: `m-${n}`, timestamp: when, message: { role: "user", content: `pedido ${n}` } };
      writeFileSync(join(folder, `${when.replace(/[:.]/g, "-")}_${n}.jsonl`), `${JSON.stringify(header)}\n${JSON.stringify(msg)}\n`);
    }
  }
}

const SCROLL_FRAMES = scrollFrames(FRAMES);

// The wizard: the marks of the scan's start and its first rows; then scroll.
const VIEWS = `
  const done = arguments[arguments.length - 1];
  ${SCROLL_FRAMES}
  const start = performance.getEntriesByName("setup.scan.start").at(-1).startTime;
  const rows = performance.getEntriesByName("setup.rows").at(-1).startTime;
  const body = document.querySelector("[data-list=chats] .wizard-list-body");
  frames(body, (f) => done({ first: rows - start, rows: Number(body.dataset.rows), ...f }));`;

// The floor: the same command, the chats as lines of text in a scrolling block.
const PLAIN = `
  const done = arguments[arguments.length - 1];
  ${SCROLL_FRAMES}
  const t0 = performance.now();
  window.__KESTRUN__.invoke("import_scan", {}).then((scan) => {
    const pre = document.createElement("pre");
    pre.style.cssText = "position:fixed;inset:120px 40px auto 40px;height:308px;overflow:auto;margin:0;background:#fff;z-index:9;font:12px monospace";
    pre.textContent = scan.chats.map((c) => [c.title, c.cwd, c.updatedAt, c.sizeBytes, c.imported ? "importada" : ""].join("  ")).join("\\n");
    document.body.append(pre);
    requestAnimationFrame(() => {
      const first = performance.now() - t0;
      frames(pre, (f) => { pre.remove(); done({ first, rows: scan.chats.length, ...f }); });
    });
  });`;

// The runs share one home with the chats; each mode keeps its own state folder.
function measure(plain, root) {
  const unset = ["NOX_CONFIG_DIR", "KESTRUN_CONFIG_DIR", "KESTRUN_AGENT_DIR"];
  return withWindow({ binary, standin, root, state: `state-${plain ? "plain" : "views"}`, unset }, async (d) => {
    await d.req("POST", d.s("/timeouts"), { script: 300_000 });
    await d.waitScript(`return document.querySelector("[data-list=chats] .wizard-row") && performance.getEntriesByName("setup.rows").length ? true : null;`, "the wizard's conversations");
    // Both modes start from a settled page.
    await d.execAsync(`const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 1000)));`);
    return await d.execAsync(plain ? PLAIN : VIEWS);
  });
}

async function main() {
  const root = mkdtempSync(join(tmpdir(), "kestrun-bench-wizard-"));
  try {
    fakeFolder(join(root, "home"));
    const results = { plain: [], views: [] };
    for (let i = 0; i < RUNS; i++) {
      results.plain.push(await measure(true, root));
      results.views.push(await measure(false, root));
    }
    const rows = results.views[0].rows;
    if (rows !== CHATS) throw new Error(`the wizard listed ${rows} conversations, not ${CHATS}`);
    const line = comparison(results.views, results.plain, "floor");
    process.stdout.write(`wizard conversation list, ${CHATS} chats, median of ${RUNS} runs\n`);
    line("first rows", "first", "ms", "≤ 1.5");
    line("scroll: mean frame", "mean", "ms", "≤ 1.5");
    line("scroll: worst frame", "worst", "ms", "≤ 1.5");
    line("scroll: frames over 50 ms", "long", "frames", noneBeyondFloor("none the floor lacks"));
    const titles = [];
    for (let p = 0; p < 50; p++) for (let k = 0; k < CHATS / 50; k++) titles.push(`Conversa ${p * (CHATS / 50) + k} sobre o módulo ${p}`);
    const bare = await plainRowsFloor(floorBinary, titles);
    const against = comparison(results.views, bare, "plain rows in a default-engine window");
    against("first rows", "first", "ms", "≤ 1.5");
    against("scroll: worst frame", "worst", "ms", "≤ 1.5");
    against("scroll: frames over 50 ms", "long", "frames", noneBeyondFloor("none the floor lacks"));
  } finally {
    removeFolder(root);
  }
}

runBench(main);
