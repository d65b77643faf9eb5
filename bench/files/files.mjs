// Files pane benchmark: one folder of 10,000 entries, and a tree of 100
// folders of 100 files all expanded (10,000 rows). Time to the first rows and
// the frame times of a scroll through all rows, each against the same page
// with the tree's rows rendered as plain text.
//
//   node bench/files/files.mjs KESTRUN_BINARY BREL_STANDIN
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { sleep, startDriver } from "../../ui/e2e/webdriver.mjs";

const [binary, standin] = process.argv.slice(2);
const RUNS = Number(process.env.BENCH_RUNS) || 3;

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
  const box = document.querySelector(".tree");
  box.scrollTop = 0;
  const gaps = [];
  let last = performance.now();
  const step = () => {
    const now = performance.now();
    gaps.push(now - last);
    last = now;
    if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) {
      gaps.shift();
      return done({ worst: Math.max(...gaps), long: gaps.filter((g) => g > 50).length, frames: gaps.length });
    }
    box.scrollTop += Math.ceil(box.scrollHeight / 60);
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);`;

async function measure(plain, shape) {
  const root = mkdtempSync(join(tmpdir(), "kestrun-bench-files-"));
  const home = join(root, "home");
  const project = join(root, "projeto");
  mkdirSync(home, { recursive: true });
  if (shape === "flat") makeFlat(project);
  else makeTree(project);
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    KESTRUN_STATE_DIR: join(root, "state"),
    KESTRUN_BREL_PATH: resolve(standin),
    NO_AT_BRIDGE: "1",
  };
  const { d, server } = await startDriver(binary, env);
  try {
    await d.start(["--automation"]);
    await d.waitFor("[data-action=open-folder]", "the sidebar");
    await d.exec("window.__kestrunTestFolder = arguments[0]; window.__kestrunPlainTree = arguments[1];", project, plain);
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
  for (const shape of ["flat", "tree"]) {
    const results = { plain: [], views: [] };
    for (let i = 0; i < RUNS; i++) {
      results.plain.push(await measure(true, shape));
      results.views.push(await measure(false, shape));
    }
    const m = (mode, key) => median(results[mode].map((r) => r[key]));
    const line = (label, key, unit, aim) => {
      const floor = m("plain", key);
      const ours = m("views", key);
      const ratio = floor > 0 ? (ours / floor).toFixed(2) : "n/a";
      process.stdout.write(`${label}: ${ours.toFixed(1)} ${unit} (plain-text floor ${floor.toFixed(1)} ${unit}, ratio ${ratio}; aim ${aim})\n`);
    };
    process.stdout.write(`${shape === "flat" ? "one folder of 10,000 entries" : "100 folders of 100 entries, all expanded"}, median of ${RUNS} runs\n`);
    line("first rows", "first", "ms", "≤ 1.5");
    line("scroll: longest frame", "worst", "ms", "≤ 1.5");
    line("scroll: frames over 50 ms", "long", "frames", "none the floor does not have");
  }
}

main().catch((err) => {
  console.error(`bench failed: ${err.message}`);
  process.exit(1);
});
