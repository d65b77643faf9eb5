// The long-day road shared by the memory benchmark and the closed-tab test:
// the real program in a home of its own, conversations opened in their own
// folders, turns with a tool row streamed by the agent stand-in, and tabs
// closed and reopened from the session list.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { ENGINE_SETTLED, makeLauncher, makeTestRoot, savedState, testEnv } from "./harness.mjs";
import { sleep } from "./webdriver.mjs";

/** A scratch root with a home, a state folder and `folders` project folders. */
export function makeRoot(prefix, folders) {
  const { root, home } = makeTestRoot(prefix);
  return { root, home, projects: makeProjects(root, folders) };
}

/** `folders` project folders in `root`, each with a file the stand-in reads. */
export function makeProjects(root, folders) {
  const projects = [];
  for (let i = 1; i <= folders; i++) {
    const dir = join(root, `projeto-${i}`);
    mkdirSync(dir, { recursive: true });
    // The stand-in reads the first file of its folder: each turn has a tool row.
    writeFileSync(join(dir, "notas.txt"), `Notas do projeto ${i}.\n`.repeat(20));
    projects.push(dir);
  }
  return projects;
}

/** The long day's streaming wants no delay between the stand-in's chunks. */
export const SOAK_ENV = { BREL_STANDIN_DELAY_MS: "0" };

/** The program's environment: a private home and state folder, the stand-in as agent. */
export function appEnv(root, home, standin) {
  return testEnv(root, home, standin, SOAK_ENV);
}

/** Lets page scripts run for up to `ms` (a block of turns takes a while). */
export async function allowLongScripts(d, ms) {
  await d.req("POST", d.s("/timeouts"), { script: ms });
}

/** Opens a new conversation in `folder` and waits for its engine. */
export async function openConversation(d, folder) {
  const before = await d.exec(`return document.querySelectorAll(".tab").length;`);
  await d.exec("window.__kestrunTestFolder = arguments[0];", folder);
  await d.click("[data-action=open-folder]");
  await d.waitScript(`return document.querySelectorAll(".tab").length > arguments[0];`, "the new tab", before);
  const status = await d.waitScript(ENGINE_SETTLED, "the engine to start");
  if (status !== "idle") throw new Error(`the engine in ${folder} did not start (${status})`);
  return d.exec(`return document.querySelector(".pane").dataset.tab;`);
}

const TAB_OF = `const tab = Array.from(document.querySelectorAll(".tab")).find((t) => t.querySelector(".tab-title")?.title === arguments[0]);`;

/** Activates the tab of the conversation in `folder`. */
export async function activateTab(d, folder) {
  const found = await d.exec(`${TAB_OF} if (!tab) return false; tab.querySelector(".tab-title").click(); return true;`, folder);
  if (!found) throw new Error(`no tab for ${folder}`);
  await d.waitScript(`${TAB_OF} return tab?.classList.contains("active") ? true : null;`, "the tab to activate", folder);
  await d.waitScript(ENGINE_SETTLED, "the activated tab to settle");
}

// Sends `n` prompts to the active tab, one after the other, each waited for
// until its turn has ended with its tool row; resolves with the turns done or
// a text saying what went wrong.
const TURNS_SCRIPT = `
  const [n, label, done] = arguments;
  const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
  const rowCount = () => Number(document.querySelector(".rows")?.dataset.rowCount ?? 0);
  const ended = () => document.querySelector(".pane")?.dataset.status === "idle" && !document.querySelector(".streaming");
  let turn = 0;
  const next = () => {
    if (turn === n) return done(turn);
    const ta = document.querySelector(".composer textarea");
    if (!ta) return done("no composer");
    const start = rowCount();
    const deadline = performance.now() + 30000;
    const text = label + " " + turn + ": leia as notas e resuma.";
    set.call(ta, text);
    ta.dispatchEvent(new Event("input", { bubbles: true }));
    // Enter once the composer has taken the text in; again if it stayed there.
    const enter = () => ta.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    setTimeout(enter, 30);
    let retryAt = performance.now() + 2000;
    const wait = () => {
      if (rowCount() >= start + 3 && ended()) {
        turn++;
        return setTimeout(next, 0);
      }
      if (performance.now() > retryAt && rowCount() === start && ta.value === text) {
        retryAt = performance.now() + 2000;
        enter();
      }
      if (performance.now() > deadline) return done("turn " + turn + " did not end (rows " + start + " -> " + rowCount() + ", status " + document.querySelector(".pane")?.dataset.status + ")");
      setTimeout(wait, 10);
    };
    setTimeout(wait, 10);
  };
  next();`;

export async function runTurns(d, n, label) {
  const r = await d.execAsync(TURNS_SCRIPT, n, label);
  if (r !== n) throw new Error(`turns in ${label}: ${r}`);
}

/** The session file of the open tab in `folder`, once the saved state tells it. */
export async function sessionFileOf(d, stateFile, folder) {
  return d.until(() => savedState(stateFile)?.openTabs?.find((t) => t.cwd === folder && typeof t.sessionFile === "string" && t.sessionFile)?.sessionFile, `the saved tab of ${folder}`);
}

/** Closes the tab of the conversation in `folder`. */
export async function closeTab(d, folder) {
  const found = await d.exec(`${TAB_OF} if (!tab) return false; tab.querySelector(".tab-close").click(); return true;`, folder);
  if (!found) throw new Error(`no tab for ${folder}`);
  await d.waitScript(`${TAB_OF} return tab ? null : true;`, "the tab to close", folder);
}

/** Reopens a stored conversation from the session list and waits for its rows. */
export async function reopenSession(d, file) {
  await d.waitFor(`.sessions .session[data-session="${file}"]`, `the session ${file} in the list`);
  await d.exec(`document.querySelector('.sessions .session[data-session="' + arguments[0] + '"]').click();`, file);
  await d.waitScript(`return Number(document.querySelector(".rows")?.dataset.rowCount ?? 0) > 0;`, "the reopened rows");
}

export { makeLauncher, sleep };
