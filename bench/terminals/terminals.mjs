// Terminal view benchmark: 10 MB of shell output, in the pieces the native side
// sends (3,800 bytes), into an open terminal view of a shell, against the same
// pieces written straight into a bare terminal of the same size and options on
// a bare page in the floor window (WebKit's default settings), the two runs
// taking turns. Total time until the terminal has taken everything, the
// longest frame and the frames over 50 ms. Then 40 busy terminals: the output
// held in all of them against its cap.
//
//   node bench/terminals/terminals.mjs KESTRUN_BINARY BREL_STANDIN FLOOR_WINDOW
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { barePage, comparison, FRAME_CLOCK, openFolder, removeFolder, runBench, RUNS, sleep, withFloorWindow, withWindow } from "../lib/window.mjs";

const [binary, standin, floorBinary] = process.argv.slice(2);
const XTERM = join(dirname(fileURLToPath(import.meta.url)), "../../ui/node_modules/@xterm/xterm");

// The shown terminal's size and options, for the floor's bare terminal.
const VIEW_OPTIONS_SCRIPT = `
  const box = document.querySelector(".terminal-view .terminal-box");
  const term = box.__kestrunTerm;
  const o = term.options;
  return { width: box.clientWidth, height: box.clientHeight, options: { cols: term.cols, rows: term.rows, fontFamily: o.fontFamily, fontSize: o.fontSize, scrollback: o.scrollback, theme: o.theme } };`;

// Feeds 10 MB in 3,800-byte pieces, 16 pieces per task, into the view of the
// shown shell ("view") or, on the floor's bare page, into a fresh xterm of the
// view's size and options ("floor"); resolves once the terminal has parsed
// everything, with the frame gaps seen meanwhile.
const FEED_SCRIPT = `
  const done = arguments[arguments.length - 1];
  ${FRAME_CLOCK}
  const mode = arguments[0];
  let term;
  let sink;
  let host;
  let terminals;
  if (mode === "floor") {
    const { width, height, options } = arguments[1];
    host = document.createElement("div");
    host.style.cssText = "position:fixed;left:0;top:0;width:" + width + "px;height:" + height + "px";
    document.body.appendChild(host);
    term = new window.Terminal(options);
    term.open(host);
    sink = (text) => term.write(text);
  } else {
    term = document.querySelector(".terminal-view .terminal-box").__kestrunTerm;
    terminals = window.__kestrunTerminals;
    const entryId = document.querySelector(".terminal-view").dataset.entry;
    const viewTerm = term;
    viewTerm.reset();
    sink = (text) => terminals.shellEvent(entryId, { type: "data", text });
  }
  const line = "saída do shell 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ\\r\\n";
  const piece = line.repeat(Math.floor(3800 / line.length));
  const pieces = Math.ceil(10_000_000 / piece.length);
  const clock = frameClock();
  let running = true;
  const frame = () => {
    clock.tick();
    if (running) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const t0 = performance.now();
  let i = 0;
  const feed = () => {
    for (let k = 0; k < 16 && i < pieces; k++, i++) sink(piece);
    if (i < pieces) return setTimeout(feed, 0);
    if (mode !== "floor") terminals.flush();
    term.write("", () => {
      const ms = performance.now() - t0;
      running = false;
      if (host) { term.dispose(); host.remove(); }
      const { worst, long } = clock.stats();
      done({ ms, worst, long });
    });
  };
  feed();`;

// 40 terminals nobody shows, each written 1 MB in 64 KB pieces: the most
// output held at once, against the cap.
const BUSY_SCRIPT = `
  const t = window.__kestrunTerminals;
  const piece = "x".repeat(65536);
  let most = 0;
  for (let round = 0; round < 16; round++) {
    for (let k = 0; k < 40; k++) {
      t.buffers.append("bench:" + k, piece);
      most = Math.max(most, t.buffers.total);
    }
  }
  for (let k = 0; k < 40; k++) t.buffers.drop("bench:" + k);
  return most;`;

async function main() {
  const prepare = ({ root }) => mkdirSync(join(root, "projeto"), { recursive: true });
  await withWindow({ binary, standin, prefix: "kestrun-bench-terminals-", env: { SHELL: "/bin/bash" }, prepare }, async (d, { root }) => {
    await openFolder(d, join(root, "projeto"));
    await d.click("[data-action=toggle-terminals]");
    await d.click("[data-action=new-shell]");
    await d.waitFor(".terminals-row[data-status=running]", "the shell");
    await d.waitScript(`return !!document.querySelector(".terminal-view .terminal-box")?.__kestrunTerm;`, "the terminal");
    await sleep(500);
    const view = await d.exec(VIEW_OPTIONS_SCRIPT);
    const pageFolder = mkdtempSync(join(tmpdir(), "kestrun-bench-terminals-floor-"));
    const page = barePage(pageFolder, { scripts: [join(XTERM, "lib/xterm.js")], styles: [join(XTERM, "css/xterm.css")] });
    const results = { floor: [], view: [] };
    try {
      await withFloorWindow(floorBinary, page, async (fd) => {
        for (let i = 0; i < RUNS; i++) {
          results.floor.push(await fd.execAsync(FEED_SCRIPT, "floor", view));
          results.view.push(await d.execAsync(FEED_SCRIPT, "view"));
        }
      });
    } finally {
      removeFolder(pageFolder);
    }
    const line = comparison(results.view, results.floor, "bare xterm in a default-engine window");
    process.stdout.write(`10 MB of shell output into an open view, median of ${RUNS} runs\n`);
    line("total", "ms", "ms", "≤ 1.3");
    line("longest frame", "worst", "ms", "≤ 1.5");
    line("frames over 50 ms", "long", "frames", { text: "≤ 2× the floor's and ≤ 10", met: (ours, floor) => ours <= 2 * floor && ours <= 10 });
    const most = await d.exec(BUSY_SCRIPT);
    process.stdout.write(`40 busy terminals: at most ${most} characters held (cap 16777216; ratio ${(most / 16777216).toFixed(2)}; aim ≤ 1.00)\n`);
  });
}

runBench(main);
