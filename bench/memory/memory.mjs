// Memory benchmark: the PSS of the program's process tree (the program,
// WebKit's web and network processes, the agents) at idle, after opening 10
// conversations and along a soak of streamed turns, against the floor of a
// bare WebKitGTK window loading the same page, measured in the same run.
//
//   node bench/memory/memory.mjs KESTRUN BREL_STANDIN FLOOR DIST_DIR
//
// The floor runs beside the program for the whole run and both are sampled
// at the same moments (the median of a few samples): PSS shares the pages of
// common libraries among every process that maps them, so both must be seen
// under the same conditions. SOAK_TURNS (default 2000) turns go into 5 tabs,
// 20 at a time, and the tree is sampled after each 20; after every 100 one
// tab is closed and reopened from the session list.
import { cpSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { ROLES, processTree, roleOf, treeCpuSeconds, treePss } from "../../ui/e2e/proctree.mjs";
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
import { mappingDiff, mappingGroups } from "./mappings.mjs";
import { floorPaintingNote } from "../lib/window.mjs";
import { lastHalfTrend, TREND_SAMPLES } from "./trend.mjs";

const [binary, standin, floorBinary, dist] = process.argv.slice(2);
if (!binary || !standin || !floorBinary || !dist) {
  console.error("usage: memory.mjs KESTRUN BREL_STANDIN FLOOR DIST_DIR");
  process.exit(2);
}
const IDLE_MS = Number(process.env.IDLE_MS) || 12_000;
const SOAK_TURNS = Number(process.env.SOAK_TURNS ?? 2000);
const BLOCK = 100;
const TABS = 5;
// MAPPINGS=1: also where the program's memory is at idle against the floor's
// host, and where the program and its web process grew over the soak.
const MAPPINGS = process.env.MAPPINGS === "1";
// SOAK_AGAIN=1: after the soak's tabs are closed, as many turns again in five
// fresh conversations. Memory the closed ones held is taken up again; a leak
// would add its own on top.
const SOAK_AGAIN = process.env.SOAK_AGAIN === "1";

const mib = (kib) => kib / 1024;
const row = (label, s) =>
  `${label.padEnd(22)}${ROLES.map((r) => mib(s[r]).toFixed(1).padStart(9)).join("")}${mib(s.tree).toFixed(1).padStart(9)}` +
  (s.anon === undefined ? "" : mib(s.anon).toFixed(1).padStart(9));

function threadCount(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`).length;
  } catch {
    return 0;
  }
}

async function waitGone(pid) {
  for (let i = 0; i < 200 && processTree(pid).length; i++) await sleep(100);
}

/**
 * Both trees sampled together a few times; the median of each role. `anon`
 * is the tree's anonymous memory alone (Pss_Anon): the shared pages of
 * libraries count less in PSS while other programs on the machine map them
 * too, and more when those end, so only this part shows what the tree itself
 * holds across a long run.
 */
async function sampleBoth(appPid, floorPid, times = 5) {
  const apps = [];
  const floors = [];
  for (let i = 0; i < times; i++) {
    if (i) await sleep(500);
    apps.push({ ...treePss(appPid), anon: treePss(appPid, "Pss_Anon").tree });
    floors.push({ ...treePss(floorPid), anon: treePss(floorPid, "Pss_Anon").tree });
  }
  const median = (list) => {
    const out = {};
    for (const key of [...ROLES, "tree", "anon"]) {
      const v = list.map((s) => s[key]).sort((a, b) => a - b);
      out[key] = v[Math.floor(v.length / 2)];
    }
    return out;
  };
  return { app: median(apps), floor: median(floors) };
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
  // Two drivers: one session each, the floor's and the program's.
  const { d: fd, server: floorServer } = await startDriver(floor.launcher, env);
  const { d, server } = await startDriver(app.launcher, env);
  const out = (line) => process.stdout.write(line + "\n");
  let floorPid;
  try {
    process.stdout.write(floorPaintingNote());
    out(`PSS in MiB${"".padEnd(12)}${ROLES.map((r) => r.padStart(9)).join("")}${"tree".padStart(9)}${"anon".padStart(9)}`);

    // Both idle: the floor's page loaded, the program's window up with its
    // spare and control engines.
    await fd.start([]);
    await fd.waitScript(`return document.readyState === "complete";`, "the floor's page");
    floorPid = floor.lastPid();
    await d.start(["--automation"]);
    await d.waitFor("[data-action=open-folder]", "the sidebar");
    const pid = app.lastPid();
    await sleep(IDLE_MS);
    const first = await sampleBoth(pid, floorPid);
    const floorIdle = first.floor;
    const idle = first.app;
    const pidOf = (role) => processTree(pid).find((p) => roleOf(p, pid) === role)?.pid;
    const idleMaps = MAPPINGS ? { program: mappingGroups(pid), web: mappingGroups(pidOf("web")) } : undefined;
    out(row("floor idle", floorIdle));
    out(row("program idle", idle));
    if (MAPPINGS) {
      out("");
      for (const line of mappingDiff(mappingGroups(pid), mappingGroups(floorPid), ["program", "floor"])) out(line);
      out(`threads: program ${threadCount(pid)}, floor ${threadCount(floorPid)}`);
      out("");
    }

    // Ten conversations, each with one turn.
    await allowLongScripts(d, 600_000);
    for (const folder of projects) {
      await openConversation(d, folder);
      await runTurns(d, 1, "primeira");
    }
    await sleep(2000);
    const ten = (await sampleBoth(pid, floorPid)).app;
    out(row("10 conversations", ten));

    // The soak: five of them stay, the others close.
    for (const folder of projects.slice(TABS)) await closeTab(d, folder);
    const soakTabs = projects.slice(0, TABS);
    const samples = [];
    let recent = 0;
    for (let done = 0, block = 0; done < SOAK_TURNS; block++) {
      const per = Math.max(1, Math.floor(BLOCK / TABS));
      for (const [i, folder] of soakTabs.entries()) {
        await activateTab(d, folder);
        await runTurns(d, per, `bloco ${block}`);
        done += per;
        if (i === TABS - 1) {
          // Close and reopen the tab whose turn it is.
          const closing = soakTabs[recent++ % TABS];
          const file = await sessionFileOf(d, stateFile, closing);
          await closeTab(d, closing);
          await reopenSession(d, file);
        }
        const s = (await sampleBoth(pid, floorPid, 3)).app;
        samples.push(s);
        out(row(`soak ${String(done).padStart(4)} turns`, s));
        if (done >= SOAK_TURNS) break;
      }
    }
    const agentsAtEnd = processTree(pid).filter((p) => roleOf(p, pid) === "agents").length;
    const endMaps = MAPPINGS ? { program: mappingGroups(pid), web: mappingGroups(pidOf("web")) } : undefined;
    // What the soak's conversations held: their tabs closed, their agents
    // end with them; what stays is the program's and its pages' own.
    for (const folder of soakTabs) await closeTab(d, folder);
    await sleep(5000);
    const closed = (await sampleBoth(pid, floorPid)).app;
    out(row("soak's tabs closed", closed));
    const fresh = projects.slice(TABS);
    for (let done = 0; SOAK_AGAIN && done < SOAK_TURNS; ) {
      for (const folder of fresh) {
        if (done < TABS * (BLOCK / TABS)) await openConversation(d, folder);
        else await activateTab(d, folder);
        await runTurns(d, BLOCK / TABS, `de novo ${done}`);
        done += BLOCK / TABS;
        out(row(`again ${String(done).padStart(4)} turns`, (await sampleBoth(pid, floorPid, 3)).app));
        if (done >= SOAK_TURNS) break;
      }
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
      // A 200-turn soak gives 10 samples, its last half 5.
      const rise = (key) => lastHalfTrend(samples.map((s) => s[key]), idle.tree);
      const trended = rise("tree") !== null;
      out(`soak end tree / idle tree       ${ratio(last.tree, idle.tree).toFixed(2)}   aim <= 1.20`);
      // The web process saws up and down with the script engine's full
      // collections: one sample lands anywhere on the saw, the mean of the
      // last half does not.
      const mean = (list, key) => list.reduce((a, s) => a + s[key], 0) / list.length;
      out(`  last half's mean / idle tree  ${ratio(mean(half, "tree"), idle.tree).toFixed(2)} (web process ${mib(mean(half, "web")).toFixed(1)} MiB)`);
      if (trended) out(`trend over the last half        ${(rise("tree") * 100).toFixed(1)}% of idle   aim < 5%`);
      else out(`trend over the last half        not read: ${half.length} samples, it needs ${TREND_SAMPLES} (${2 * TREND_SAMPLES * (BLOCK / TABS)} turns or more)`);
      // The same two figures from the tree's own (anonymous) memory, which
      // other programs on the machine do not move: growth in the tree itself.
      const anonTrend = trended ? `; trend ${(rise("anon") * 100).toFixed(1)}%` : "";
      out(`  own memory: soak end - idle   ${mib(last.anon - idle.anon).toFixed(1)} MiB (${((last.anon - idle.anon) / idle.tree * 100).toFixed(1)}% of idle tree)${anonTrend}`);
      out(`  tabs closed / idle tree       ${ratio(closed.tree, idle.tree).toFixed(2)} (agents: ${agentsAtEnd} processes at the soak's end)`);
    }
    if (idleMaps) {
      for (const role of ["program", "web"]) {
        out("");
        const end = endMaps[role];
        out(`${role}: where the soak's growth is (mappings: ${idleMaps[role].mappings} at idle, ${end.mappings} at the end)`);
        for (const line of mappingDiff(end, idleMaps[role], ["end", "idle"])) out(line);
      }
      out("");
    }
    // What a memory setting costs in work: processor time since start, the
    // agents counted while they live.
    const cpu = treeCpuSeconds(pid);
    out(`processor time, s               ${ROLES.filter((r) => r !== "other").map((r) => `${r} ${cpu[r].toFixed(1)}`).join(", ")}`);
  } finally {
    await d.quit();
    await fd.quit();
    server.kill("SIGTERM");
    floorServer.kill("SIGTERM");
    for (const p of [app, floor]) {
      try {
        await waitGone(p.lastPid());
      } catch {
        // Never started.
      }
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
