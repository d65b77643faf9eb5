// Closed tabs leave nothing behind: five conversations stream 200 turns with
// tool rows in the real program (tabs closed and reopened from the session
// list on the way), then every tab closes; the page must be back to the
// channels and event listeners it held at idle, and the agents of the closed
// tabs must have ended.
//
//   node e2e/closed-tabs.mjs KESTRUN_BINARY BREL_STANDIN
//
// Run it inside `xvfb-run -a dbus-run-session`.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { makeTestRoot, parseArgs, runMain, withApp } from "./harness.mjs";
import { agentPids } from "./proctree.mjs";
import { activateTab, allowLongScripts, closeTab, makeProjects, openConversation, reopenSession, runTurns, SOAK_ENV, sessionFileOf, sleep } from "./soak.mjs";

const { binary, standin } = parseArgs("closed-tabs.mjs", { artifacts: false });
const TABS = 5;
const TURNS = Number(process.env.CLOSED_TABS_TURNS) || 200;
const LIVE = `return window.__KESTRUN__.__live();`;

async function main() {
  const test = makeTestRoot("kestrun-closed-tabs-", standin, SOAK_ENV);
  const projects = makeProjects(test.root, TABS);
  const stateFile = join(test.root, "state", "state.json");
  await withApp(test, { binary }, async ({ d, app }) => {
    await d.waitFor("[data-action=open-folder]", "the sidebar");
    const pid = app.lastPid();
    await allowLongScripts(d, 600_000);
    // Idle: the spare engine and the control engine (started 3 s after the page) are up.
    await d.until(async () => agentPids(pid).length === 2, "the spare and control engines");
    await sleep(1000);
    const idle = await d.exec(LIVE);
    // The control engine runs without a session; the other idle agent is the pool's spare.
    const control = agentPids(pid).find((p) => readFileSync(`/proc/${p}/cmdline`, "utf8").includes("--no-session"));

    for (const folder of projects) await openConversation(d, folder);
    const open = await d.exec(LIVE);
    // The control engine and the five tabs' engines at least (the spare may be refilling).
    if (open.channels < 1 + TABS) throw new Error(`five engines should hold five more channels: ${JSON.stringify({ idle, open })}`);

    let reopened = 0;
    for (let done = 0; done < TURNS;) {
      for (const folder of projects) {
        await activateTab(d, folder);
        await runTurns(d, 20, `turno ${done}`);
        done += 20;
      }
      const folder = projects[reopened++ % TABS];
      const file = await sessionFileOf(d, stateFile, folder);
      await closeTab(d, folder);
      await reopenSession(d, file);
    }
    process.stdout.write(`ok: ${TURNS} turns in ${TABS} tabs, ${reopened} closed and reopened\n`);

    const used = agentPids(pid);
    for (const folder of projects) await closeTab(d, folder);
    // Every agent a tab used has ended: what lives is the control engine and the pool's one spare.
    await d
      .until(async () => {
        const now = agentPids(pid);
        return now.length === 2 && now.includes(control) && used.filter((p) => now.includes(p)).length <= 2;
      }, "the closed tabs' agents to end")
      .catch((err) => {
        const left = agentPids(pid).map((p) => `${p}: ${readFileSync(`/proc/${p}/cmdline`, "utf8").replace(/\0/g, " ")}`);
        throw new Error(`${err.message}; agents left: ${left.join("; ")}`);
      });
    // The page holds what it held at idle: no channel or listener of a closed tab survives.
    const after = await d
      .until(async () => {
        const live = await d.exec(LIVE);
        return live.channels === idle.channels && live.listeners === idle.listeners ? live : null;
      }, "the page to let go of the closed tabs' channels")
      .catch(async (err) => {
        throw new Error(`${err.message}: idle ${JSON.stringify(idle)}, now ${JSON.stringify(await d.exec(LIVE))}`);
      });
    process.stdout.write(`ok: after closing every tab the page holds ${JSON.stringify(after)}, as at idle\n`);
  });
}

runMain(main);
