// What the benchmarks that drive the real window share: one program run in a
// fresh home under WebKitWebDriver, always ended and cleaned up; opening a
// folder's conversation; the in-page frame clock; medians and the line that
// sets a measurement against its same-run floor.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { sleep, startDriver } from "../../ui/e2e/webdriver.mjs";

export { sleep };

/** Runs per mode (BENCH_RUNS, default 3). */
export const RUNS = Number(process.env.BENCH_RUNS) || 3;

/** Removes a run's folder; a cache written late may leave it behind. */
export function removeFolder(root) {
  try {
    rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  } catch {
    // a cache written late; the temporary folder stays
  }
}

/**
 * Starts the program in a fresh home (`prepare` may fill the folder first),
 * hands the driver to `body`, and ends the program and removes the folder
 * whatever happens. `env` adds to the environment and `unset` takes names out
 * of it; the home and state folders and the agent's path always point into
 * the run's own folder. With `root` the runs share a folder the caller made
 * and removes (a large fixture written once), each run keeping its own
 * `state` folder in it.
 */
export async function withWindow(
  { binary, standin, prefix = "kestrun-bench-", env = {}, unset = [], prepare, root: shared, state = "state" },
  body,
) {
  const root = shared ?? mkdtempSync(join(tmpdir(), prefix));
  const home = join(root, "home");
  mkdirSync(home, { recursive: true });
  const run = { root, home };
  let driver;
  try {
    await prepare?.(run);
    const environment = {
      ...process.env,
      ...env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_DATA_HOME: join(home, ".local/share"),
      XDG_CACHE_HOME: join(home, ".cache"),
      KESTRUN_STATE_DIR: join(root, state),
      KESTRUN_BREL_PATH: resolve(standin),
      NO_AT_BRIDGE: "1",
    };
    for (const name of unset) delete environment[name];
    driver = await startDriver(resolve(binary), environment);
    await driver.d.start(["--automation"]);
    return await body(driver.d, run);
  } finally {
    if (driver) {
      await driver.d.quit();
      driver.server.kill("SIGTERM");
      await sleep(500);
    }
    if (!shared) removeFolder(root);
  }
}

/** Opens a conversation in `folder` from the sidebar and waits for its engine. */
export async function openFolder(d, folder) {
  await d.waitFor("[data-action=open-folder]", "the sidebar");
  await d.exec("window.__kestrunTestFolder = arguments[0];", folder);
  await d.click("[data-action=open-folder]");
  await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle";`, "the engine");
}

/**
 * Page script source: `frameClock(keepFirst)` gives `tick()`, called once per
 * frame, and `stats()`: the longest gap, the gaps over 50 ms, the mean gap and
 * their count. The first gap (from the start to the first frame) is left out
 * unless `keepFirst`.
 */
export const FRAME_CLOCK = `
  const frameClock = (keepFirst = false) => {
    const gaps = [];
    let last = performance.now();
    return {
      tick() {
        const now = performance.now();
        gaps.push(now - last);
        last = now;
        return now;
      },
      stats() {
        const g = keepFirst ? gaps : gaps.slice(1);
        const sum = g.reduce((a, b) => a + b, 0);
        return { worst: g.length ? Math.max(...g) : 0, long: g.filter((x) => x > 50).length, mean: g.length ? sum / g.length : 0, frames: g.length };
      },
    };
  };`;

/**
 * Page script source: `frames(el, done)` scrolls `el` by 900 px a frame for
 * `count` frames and hands `done` the longest gap, the gaps over 50 ms and
 * the mean gap, the first gap left out.
 */
export const scrollFrames = (count) => `
  ${FRAME_CLOCK}
  const frames = (el, done) => {
    const clock = frameClock();
    let n = 0;
    const step = () => {
      clock.tick();
      if (n++ >= ${count}) {
        const { worst, long, mean } = clock.stats();
        return done({ worst, long, mean });
      }
      el.scrollTop += 900;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  };`;

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/**
 * A printer of lines that set the median of `ours` against the median of
 * `floor` (lists of run results): `line(label, key, unit, aim)`, the key a
 * field name or a function of one result. The aim is a bound on the ratio
 * ("≤ 1.5", read by bench/lib/aims.mjs) or one the line judges itself
 * (`{ text, met(ours, floor) }`, e.g. `noneBeyondFloor`). `aimSeparator` is
 * what comes between the ratio and the aim.
 */
export function comparison(ours, floor, floorName, { aimSeparator = "; " } = {}) {
  const pick = (results, key) => median(results.map((r) => (typeof key === "function" ? key(r) : r[key])));
  return (label, key, unit, aim) => {
    const f = pick(floor, key);
    const o = pick(ours, key);
    const ratio = f > 0 ? (o / f).toFixed(2) : "n/a";
    let tail = "";
    if (typeof aim === "string") tail = `${aimSeparator}aim ${aim}`;
    else if (aim) tail = `${aimSeparator}${aim.text}: ${aim.met(o, f) ? "aim met" : "misses its aim"}`;
    process.stdout.write(`${label}: ${o.toFixed(1)} ${unit} (${floorName} ${f.toFixed(1)} ${unit}, ratio ${ratio}${tail})\n`);
  };
}

/** An aim for counts (frames over 50 ms): none beyond the floor's. */
export const noneBeyondFloor = (text = "none beyond the floor's") => ({ text, met: (ours, floor) => ours <= floor });

/** The line that says how the floor window paints when BENCH_FLOOR_PAINTING asks for the processor. */
export function floorPaintingNote() {
  return process.env.BENCH_FLOOR_PAINTING === "cpu" ? "the floor window paints on the processor (BENCH_FLOOR_PAINTING=cpu)\n" : "";
}

/** Runs a benchmark's main function; a failure is one line and exit status 1. */
export function runBench(main) {
  process.stdout.write(floorPaintingNote());
  main().catch((err) => {
    console.error(`bench failed: ${err.message}`);
    process.exit(1);
  });
}

/**
 * The environment of the floor window: the run's own, less any of the web
 * engine's variables, so the floor runs with the engine's defaults.
 */
export function defaultEngineEnv(env = process.env) {
  const out = {};
  for (const [name, value] of Object.entries(env)) {
    if (!/^(JSC_|WEBKIT_|__GL|LIBGL_|GSK_)/.test(name)) out[name] = value;
  }
  return { ...out, NO_AT_BRIDGE: "1" };
}

/**
 * Opens the bare floor window (bench/lib/floor_window.cpp: WebKit's default
 * settings, no variables) on `page`, a file written by the benchmark (or a
 * blank page), hands
 * the driver to `body` once the page is loaded, and always ends it.
 */
export async function withFloorWindow(floorBinary, page, body) {
  const driver = await startDriver(resolve(floorBinary), defaultEngineEnv());
  try {
    await driver.d.start(page ? [resolve(page)] : []);
    await driver.d.waitScript(`return document.readyState === "complete";`, "the floor's page");
    return await body(driver.d);
  } finally {
    await driver.d.quit();
    driver.server.kill("SIGTERM");
    await sleep(500);
  }
}

/** Writes a bare page into `folder` that loads the given scripts and styles from files; its path. */
export function barePage(folder, { scripts = [], styles = [], body = "" }) {
  const tags = [
    ...styles.map((s) => `<link rel="stylesheet" href="file://${resolve(s)}">`),
    ...scripts.map((s) => `<script src="file://${resolve(s)}"></script>`),
  ];
  const path = join(folder, "floor.html");
  writeFileSync(path, `<!doctype html><html><head><meta charset="utf-8">${tags.join("")}</head><body style="margin:0">${body}</body></html>`);
  return path;
}

/**
 * Page script source for the floor window: the rows' texts (argument 0) put
 * as plain rows into a scrolling box filling the window; the time to the
 * first painted frame with them ("first"), to the main thread being free
 * again ("interactive"), then the frames of a scroll from the first row to
 * the last in 60 steps, one a frame.
 */
const PLAIN_ROWS_SCRIPT = `
  const done = arguments[arguments.length - 1];
  ${FRAME_CLOCK}
  const texts = arguments[0];
  document.body.replaceChildren();
  const t0 = performance.now();
  const box = document.createElement("div");
  box.style.cssText = "position:fixed;inset:0;overflow:auto;font:13px sans-serif";
  for (const text of texts) {
    const row = document.createElement("div");
    row.style.cssText = "white-space:pre-wrap;padding:4px 8px";
    row.textContent = text;
    box.appendChild(row);
  }
  document.body.appendChild(box);
  requestAnimationFrame(() => {
    const first = performance.now() - t0;
    setTimeout(() => {
      const interactive = performance.now() - t0;
      const clock = frameClock();
      let steps = 0;
      const step = () => {
        clock.tick();
        // Rows measured as they come into sight change the height: 60 steps at most.
        if (steps++ >= 60 || box.scrollTop + box.clientHeight >= box.scrollHeight - 1) {
          const { worst, long, mean } = clock.stats();
          return done({ first, interactive, worst, long, mean });
        }
        box.scrollTop += Math.ceil(box.scrollHeight / 60);
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    }, 0);
  });`;

/**
 * The floor of the list benchmarks in a default engine: `texts` as plain rows
 * on a blank page of the floor window, RUNS times; the results of each run
 * (first, interactive, worst, long, mean).
 */
export async function plainRowsFloor(floorBinary, texts) {
  return withFloorWindow(floorBinary, undefined, async (fd) => {
    await fd.req("POST", fd.s("/timeouts"), { script: 300_000 });
    const results = [];
    for (let i = 0; i < RUNS; i++) results.push(await fd.execAsync(PLAIN_ROWS_SCRIPT, texts));
    return results;
  });
}
