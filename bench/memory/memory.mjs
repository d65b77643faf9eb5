// Memory benchmark: the PSS of the program's process tree (the program,
// WebKit's web and network processes, the agents) at idle, after opening 10
// conversations and along a soak of streamed turns, against the floor of a
// bare WebKitGTK window loading the same page, measured in the same run.
//
//   node bench/memory/memory.mjs KESTRUN BREL_STANDIN FLOOR DIST_DIR
//
// SOAK_TURNS (default 2000) turns go into 5 tabs; after every 100 the tab
// that was used longest ago is closed and reopened from the session list,
// and the tree is sampled.
import { cpSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { ROLES, processTree, treePss } from "../../ui/e2e/proctree.mjs";
import {
  activateTab,
  allowLongScripts,
  appEnv,
  closeTab,
  makeLauncher,
  makeRoot,
  openConversation,
  reopenSession,
  runTurns,
  sessionFileOf,
  sleep,
} from "../../ui/e2e/soak.mjs";
import { startDriver } from "../../ui/e2e/webdriver.mjs";

const [binary, standin, floorBinary, dist] = process.argv.slice(2);
if (!binary || !standin || !floorBinary || !dist) {
  console.error("usage: memory.mjs KESTRUN BREL_STANDIN FLOOR DIST_DIR");
  process.exit(2);
}
const IDLE_MS = Number(process.env.IDLE_MS) || 12_000;
const SOAK_TURNS = Number(process.env.SOAK_TURNS ?? 2000);
const BLOCK = 100;
const TABS = 5;

const mib = (kib) => kib / 1024;
const row = (label, s) =>
  `${label.padEnd(22)}${ROLES.map((r) => mib(s[r]).toFixed(1).padStart(9)).join("")}${mib(s.tree).toFixed(1).padStart(9)}`;

async function waitGone(pid) {
  for (let i = 0; i < 200 && processTree(pid).length; i++) await sleep(100);
}

/** Least-squares slope of the samples' trees, in KiB per sample. */
function slope(values) {
  const n = values.length;
  const mx = (n - 1) / 2;
  const my = values.reduce((a, b) => a + b, 0) / n;
  let num = 0;
  let den = 0;
  values.forEach((y, x) => {
    num += (x - mx) * (y - my);
    den += (x - mx) ** 2;
  });
  return den ? num / den : 0;
}

async function main() {
  const { root, home, projects } = makeRoot("kestrun-memory-", 10);
  const env = appEnv(root, home, standin);
  const stateFile = join(root, "state", "state.json");
  // The floor loads the same page from a file: root-relative addresses made relative.
  cpSync(dist, join(root, "page"), { recursive: true });
  const page = join(root, "page", "index.html");
  writeFileSync(page, readFileSync(page, "utf8").replace(/(src|href)="\//g, '$1="./'));
  const app = makeLauncher(root, "kestrun-launcher", binary);
  const floor = makeLauncher(root, "floor-launcher", floorBinary, [page]);
  const { d, server } = await startDriver(app.launcher, env);
  const lines = [];
  const out = (line) => {
    lines.push(line);
    process.stdout.write(line + "\n");
  };
  try {
    out(`PSS in MiB${"".padEnd(12)}${ROLES.map((r) => r.padStart(9)).join("")}${"tree".padStart(9)}`);

    // The floor: a bare window, idle as long as the program will be.
    d.binary = floor.launcher;
    await d.start([]);
    await d.waitScript(`return document.readyState === "complete";`, "the floor's page");
    await sleep(IDLE_MS);
    const floorIdle = treePss(floor.lastPid());
    out(row("floor idle", floorIdle));
    await d.quit();
    await waitGone(floor.lastPid());

    // The program at idle: the window up, the spare and control engines started.
    d.binary = app.launcher;
    await d.start(["--automation"]);
    await d.waitFor("[data-action=open-folder]", "the sidebar");
    const pid = app.lastPid();
    await sleep(IDLE_MS);
    const idle = treePss(pid);
    out(row("program idle", idle));

    // Ten conversations, each with one turn.
    await allowLongScripts(d, 600_000);
    for (const folder of projects) {
      await openConversation(d, folder);
      await runTurns(d, 1, "primeira");
    }
    await sleep(2000);
    const ten = treePss(pid);
    out(row("10 conversations", ten));

    // The soak: five of them stay, the others close.
    for (const folder of projects.slice(TABS)) await closeTab(d, folder);
    const soakTabs = projects.slice(0, TABS);
    const samples = [];
    let recent = 0;
    for (let done = 0, block = 0; done < SOAK_TURNS; block++) {
      const per = Math.max(1, Math.floor(BLOCK / TABS));
      for (const folder of soakTabs) {
        await activateTab(d, folder);
        await runTurns(d, per, `bloco ${block}`);
        done += per;
      }
      // Close and reopen the tab whose turn it is.
      const folder = soakTabs[recent++ % TABS];
      const file = await sessionFileOf(d, stateFile, folder);
      await closeTab(d, folder);
      await reopenSession(d, file);
      const s = treePss(pid);
      samples.push(s);
      out(row(`soak ${String(done).padStart(4)} turns`, s));
    }

    // Ratios against the same run's floor, and the soak's trend.
    out("");
    const ratio = (a, b) => (b > 0 ? a / b : NaN);
    const idleRatio = ratio(idle.tree, floorIdle.tree);
    const hostRatio = ratio(idle.program, floorIdle.program);
    out(`idle tree / floor tree          ${idleRatio.toFixed(2)}   aim <= 0.80`);
    out(`idle program / floor host       ${hostRatio.toFixed(2)}   aim <= 1.10`);
    out(`10 conversations / floor tree   ${ratio(ten.tree, floorIdle.tree).toFixed(2)}`);
    if (samples.length) {
      const last = samples[samples.length - 1];
      const half = samples.slice(Math.floor(samples.length / 2));
      // The rise the trend of the last half would make over that half, as a share of idle.
      const rise = half.length > 1 ? (slope(half.map((s) => s.tree)) * (half.length - 1)) / idle.tree : 0;
      out(`soak end tree / idle tree       ${ratio(last.tree, idle.tree).toFixed(2)}   aim <= 1.20`);
      out(`trend over the last half        ${(rise * 100).toFixed(1)}% of idle   aim: no rise (< 5%)`);
    }
  } finally {
    await d.quit();
    server.kill("SIGTERM");
    try {
      await waitGone(app.lastPid());
    } catch {
      // Never started.
    }
    rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(`FAIL: ${err.message}`);
    process.exit(1);
  },
);
