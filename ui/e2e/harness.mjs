// The frame every real-window script shares: its command line, a temporary
// root holding the program's home and state, a launcher that records each run
// of the program, and a run of WebKitWebDriver that is always taken down and
// cleaned up after, whatever the test did.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join, resolve } from "node:path";
import { sleep, startDriver } from "./webdriver.mjs";

const WAIT_MS = Number(process.env.KESTRUN_E2E_WAIT_MS) || 30_000;

/** The program's arguments in every test: the page answers the driver. */
export const APP_ARGS = ["--automation"];

/**
 * The command line `SCRIPT KESTRUN_BINARY BREL_STANDIN [EXTRA...] [ARTIFACT_DIR] [--flag...]`.
 * `extra` maps a name of the result to the word in the usage line; `flags`
 * are switches that may stand anywhere (`--update` gives `update: true`).
 * Prints the usage line and exits with 2 when an operand is missing.
 */
export function parseArgs(script, { extra = {}, artifacts = true, flags = [] } = {}) {
  const words = process.argv.slice(2);
  const operands = words.filter((w) => !flags.includes(w));
  const names = ["binary", "standin", ...Object.keys(extra)];
  const parsed = Object.fromEntries(names.map((name, i) => [name, operands[i]]));
  if (names.some((name) => !parsed[name])) {
    const optional = [...(artifacts ? ["[ARTIFACT_DIR]"] : []), ...flags.map((f) => `[${f}]`)];
    console.error(`usage: ${[script, "KESTRUN_BINARY", "BREL_STANDIN", ...Object.values(extra), ...optional].join(" ")}`);
    process.exit(2);
  }
  if (artifacts) parsed.artifacts = resolve(operands[names.length] ?? "test-artifacts");
  for (const flag of flags) parsed[flag.replace(/^-+/, "")] = words.includes(flag);
  return parsed;
}

/** The program's environment: a private home and state folder under `root`, the stand-in as agent. */
export function testEnv(root, home, standin, extra = {}) {
  return {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    KESTRUN_STATE_DIR: join(root, "state"),
    ...(standin ? { KESTRUN_BREL_PATH: resolve(standin) } : {}),
    NO_AT_BRIDGE: "1",
    ...extra,
  };
}

/** Removes a temporary root; a file the program wrote late leaves it behind with a warning. */
export function removeRoot(root) {
  try {
    rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  } catch (err) {
    console.warn(`could not remove ${root}: ${err.message}`);
  }
}

/** A temporary root with an empty home, and the environment that points the program into it. */
export function makeTestRoot(prefix, standin, extraEnv = {}) {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const home = join(root, "home");
  mkdirSync(home, { recursive: true });
  return { root, home, env: testEnv(root, home, standin, extraEnv), cleanup: () => removeRoot(root) };
}

/** Polls `fn` (plain or async) until it returns something truthy, at most `ms`. */
export async function until(fn, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await fn();
    if (v) return v;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

/** Whether a process has ended (gone, or a zombie its parent has not reaped yet). */
export function processGone(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) === "Z";
  } catch {
    return true;
  }
}

/** The saved state document, or null while there is none that parses. */
export function savedState(file) {
  try {
    return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
  } catch {
    return null;
  }
}

/**
 * A launcher in `root` that records the pid of each run, then runs `binary`:
 * a test can wait for a run to end instead of guessing how long it takes.
 */
export function makeLauncher(root, name, binary, extraArgs = []) {
  const pidsFile = join(root, `${name}.pids`);
  const launcher = join(root, name);
  const extra = extraArgs.map((a) => ` '${a}'`).join("");
  writeFileSync(launcher, `#!/bin/sh\necho $$ >> '${pidsFile}'\nexec '${resolve(binary)}'${extra} "$@"\n`);
  chmodSync(launcher, 0o755);
  const runs = () => (existsSync(pidsFile) ? readFileSync(pidsFile, "utf8").split("\n").filter(Boolean).map(Number) : []);
  return {
    launcher,
    lastPid: () => Number(readFileSync(pidsFile, "utf8").trim().split("\n").pop()),
    /** Waits until every run so far has ended. */
    allEnded: () => until(() => runs().every(processGone), "the program to end"),
  };
}

/** The engine's status once it has settled after starting. */
export const ENGINE_SETTLED = `const s = document.querySelector(".pane")?.dataset.status; return s === "idle" || s === "error" || s === "exited" ? s : null;`;

/**
 * Opens a conversation in `folder` through the sidebar's button (the folder
 * the dialog would give is set on the page), and by default waits for its
 * engine to be idle; an engine that fails to start fails with the rows' text.
 */
export async function openProject(d, folder, { waitIdle = true } = {}) {
  await d.waitFor("[data-action=open-folder]", "the sidebar");
  await d.exec("window.__kestrunTestFolder = arguments[0];", folder);
  await d.click("[data-action=open-folder]");
  if (!waitIdle) return;
  const started = await d.waitScript(ENGINE_SETTLED, "the engine to start");
  if (started !== "idle") {
    const why = await d.exec(`return document.querySelector(".rows")?.textContent ?? "";`);
    throw new Error(`the engine did not start (${started}): ${why}`);
  }
}

/**
 * Runs `body` against the program in `test`'s root (from makeTestRoot),
 * started through a launcher by WebKitWebDriver with a session of its own.
 * `body` gets:
 *   d, server, app   the driver, its server and the launcher (lastPid, allEnded);
 *   shot(name, on)   a screenshot NAME.png in `artifacts` (of driver `on`, d by default);
 *   restart()        ends the session, waits for the program to end, starts it again;
 *   launch(env)      another driver with extra environment, taken down like the first.
 * When `body` fails each live driver leaves `failureShot`.png in `artifacts`.
 * Whatever happens every session ends, every driver stops, the program's runs
 * are waited for and the root is removed.
 */
export async function withApp(test, { binary, artifacts, failureShot, start = true }, body) {
  const app = makeLauncher(test.root, "kestrun-launcher", binary);
  const drivers = [];
  const launch = async (extraEnv = {}) => {
    const started = await startDriver(app.launcher, { ...test.env, ...extraEnv });
    drivers.push(started);
    return started;
  };
  if (artifacts) mkdirSync(artifacts, { recursive: true });
  try {
    const { d, server } = await launch();
    const shot = (name, on = d) => on.screenshot(join(artifacts, `${name}.png`));
    const restart = async () => {
      await d.quit();
      // The first instance must be gone, or the next would hand over to it.
      await app.allEnded();
      await d.start(APP_ARGS);
    };
    try {
      if (start) await d.start(APP_ARGS);
      await body({ d, server, app, shot, restart, launch });
    } catch (err) {
      if (artifacts && failureShot) {
        for (const { d: each } of drivers) if (each.sid) await shot(failureShot, each).catch(() => {});
      }
      throw err;
    }
  } finally {
    for (const { d, server } of drivers) {
      await d.quit().catch(() => {});
      server.kill("SIGTERM");
    }
    // The web process may still be writing its caches until the program has ended.
    await app.allEnded().catch((err) => console.warn(err.message));
    test.cleanup();
  }
}

/** Runs a script's `main`: exit status 0 when it resolves, 1 with the reason when it fails. */
export function runMain(main) {
  main().then(
    () => process.exit(0),
    (err) => {
      console.error(`FAIL ${basename(process.argv[1])}: ${err?.stack ?? err}`);
      process.exit(1);
    },
  );
}
