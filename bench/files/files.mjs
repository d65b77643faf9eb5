// Files pane benchmark: one folder of 10,000 entries, and a tree of 100
// folders of 100 files all expanded (10,000 rows). Time to the first rows and
// the frame times of a scroll through all rows, each against the same page
// with the tree's rows rendered as plain text.
//
//   node bench/files/files.mjs KESTRUN_BINARY BREL_STANDIN
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { comparison, noneBeyondFloor, FRAME_CLOCK, plainRowsFloor, runBench, RUNS, sleep, withWindow } from "../lib/window.mjs";

const [binary, standin, floorBinary] = process.argv.slice(2);

function makeFlat(dir) {
  mkdirSync(dir, { recursive: true });
  for (let i = 0; i < 10_000; i++) writeFileSync(join(dir, `arquivo-${String(i).padStart(5, "0")}.txt`), "");
}

function makeTree(dir) {
  for (let f = 0; f < 100; f++) {
    const sub = join(dir, `pasta-${String(f).padStart(3, "0")}`);
    mkdirSync(sub, { recursive: true });
    for (let i = 0; i < 99; i++) writeFileSync(join(sub, `item-${String(i).padStart(3, "0")}.ts`), "");
  }
}

/** The names the tree shows for a shape, in its order: its rows as plain text. */
function rowNames(shape) {
  const names = [];
  if (shape === "flat") {
    for (let i = 0; i < 10_000; i++) names.push(`arquivo-${String(i).padStart(5, "0")}.txt`);
    return names;
  }
  for (let f = 0; f < 100; f++) {
    names.push(`pasta-${String(f).padStart(3, "0")}`);
    for (let i = 0; i < 99; i++) names.push(`item-${String(i).padStart(3, "0")}.ts`);
  }
  return names;
}

// Clicks the pane open and times until its first entry rows are painted.
const OPEN_SCRIPT = `
  const done = arguments[arguments.length - 1];
  const t0 = performance.now();
  document.querySelector("[data-action=toggle-files]").click();
  const tick = () => {
    if (document.querySelector(".tree .tree-row[data-path]")) return done(performance.now() - t0);
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;

// Expands every folder of the root through the pane's model and waits for the rows.
const EXPAND_SCRIPT = `
  const done = arguments[arguments.length - 1];
  const tree = window.__kestrunFilesPane.workspace.tree.value;
  const wanted = arguments[0];
  for (const e of tree.listings.get(tree.root).entries) if (e.isDir) tree.expand(e.path);
  const tick = () => (tree.rows().filter((r) => r.kind === "entry").length >= wanted ? done(true) : setTimeout(tick, 50));
  tick();`;

// Scrolls from the first row to the last in 60 steps, one per frame, recording frame gaps.
const SCROLL_SCRIPT = `
  const done = arguments[arguments.length - 1];
  ${FRAME_CLOCK}
  const box = document.querySelector(".tree");
  box.scrollTop = 0;
  const clock = frameClock();
  const step = () => {
    clock.tick();
    if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) {
      const { worst, long, frames } = clock.stats();
      return done({ worst, long, frames });
    }
    box.scrollTop += Math.ceil(box.scrollHeight / 60);
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);`;

function measure(plain, shape) {
  const prepare = ({ root }) => (shape === "flat" ? makeFlat : makeTree)(join(root, "projeto"));
  return withWindow({ binary, standin, prefix: "kestrun-bench-files-", prepare }, async (d, { root }) => {
    await d.waitFor("[data-action=open-folder]", "the sidebar");
    await d.exec("window.__kestrunTestFolder = arguments[0]; window.__kestrunPlainTree = arguments[1];", join(root, "projeto"), plain);
    await d.click("[data-action=open-folder]");
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle";`, "the engine");
    const first = await d.execAsync(OPEN_SCRIPT);
    if (shape === "flat") {
      // All 10,000 entries shown: the "more" row used until it is gone.
      await d.waitScript(
        `const t = window.__kestrunFilesPane.workspace.tree.value; t.showMore(t.root, 10000); return t.rows().length === 10000;`,
        "all rows",
      );
    } else {
      await d.execAsync(EXPAND_SCRIPT, 10_000);
    }
    await sleep(300);
    const scroll = await d.execAsync(SCROLL_SCRIPT);
    return { first, ...scroll };
  });
}

async function main() {
  for (const shape of ["flat", "tree"]) {
    const results = { plain: [], views: [] };
    for (let i = 0; i < RUNS; i++) {
      results.plain.push(await measure(true, shape));
      results.views.push(await measure(false, shape));
    }
    const line = comparison(results.views, results.plain, "plain-text floor");
    process.stdout.write(`${shape === "flat" ? "one folder of 10,000 entries" : "100 folders of 100 entries, all expanded"}, median of ${RUNS} runs\n`);
    line("first rows", "first", "ms", "≤ 1.5");
    line("scroll: longest frame", "worst", "ms", "≤ 1.5");
    line("scroll: frames over 50 ms", "long", "frames", noneBeyondFloor("none the floor does not have"));
    const bare = await plainRowsFloor(floorBinary, rowNames(shape));
    const against = comparison(results.views, bare, "plain rows in a default-engine window");
    against("first rows", "first", "ms", "≤ 1.5");
    against("scroll: longest frame", "worst", "ms", "≤ 1.5");
    against("scroll: frames over 50 ms", "long", "frames", noneBeyondFloor("none the floor does not have"));
  }
}

runBench(main);
