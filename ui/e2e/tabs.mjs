// End-to-end test of the conversation tabs from the keyboard, and of what a
// second conversation must not change in the first:
//   Ctrl+T opens a conversation in the shown one's folder, Ctrl+Tab and
//   Ctrl+Shift+Tab go round the tabs (also from inside a terminal), Ctrl+L
//   goes to the message box, Ctrl+W closes the tab (not inside a terminal,
//   whose shell owns it; and it asks first while the editor holds unsaved
//   edits); the terminal card of one conversation's command keeps its output
//   when another conversation runs a command; a message the agent never got
//   does not name the tab; a pin star's tooltip says what the next click does.
//
//   node e2e/tabs.mjs KESTRUN_BINARY BREL_STANDIN [ARTIFACT_DIR]
//
// Run it inside `xvfb-run -a dbus-run-session`. Screenshots land in ARTIFACT_DIR.
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { makeTestRoot, openProject, parseArgs, runMain, withApp } from "./harness.mjs";

const { binary, standin, artifacts } = parseArgs("tabs.mjs");

/** The conversation tabs (the files pane has tabs of its own). */
const TAB = ".main-head > .tabs > .tab";
const IDLE = `return document.querySelector(".pane")?.dataset.status === "idle" && !document.querySelector(".streaming");`;
const TABS = `return [...document.querySelectorAll("${TAB}")].map((t) => ({ title: t.querySelector(".tab-label").textContent, cwd: t.querySelector(".tab-title").title, active: t.classList.contains("active") }));`;
const FOCUS = `const el = document.activeElement; return el?.closest(".composer") ? "composer" : el?.closest(".xterm") ? "terminal" : el?.closest(".cm-editor") ? "editor" : (el?.tagName ?? "none");`;

async function main() {
  // The agent, or none while the file "no-agent" is in the root: a conversation started then has no agent.
  const probe = makeTestRoot("kestrun-tabs-e2e-", standin);
  const noAgent = join(probe.root, "no-agent");
  const agent = join(probe.root, "agent");
  writeFileSync(agent, `#!/bin/sh\n[ -e '${noAgent}' ] && { echo 'brel: not installed' >&2; exit 127; }\nexec '${resolve(standin)}' "$@"\n`);
  chmodSync(agent, 0o755);
  const test = { ...probe, env: { ...probe.env, KESTRUN_BREL_PATH: agent } };
  const project = join(test.home, "projeto");
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, "notas.txt"), "primeira linha\n");
  await withApp(test, { binary, artifacts, failureShot: "tabs-failure" }, async ({ d, shot }) => {
    const tabs = () => d.exec(TABS);
    const active = async () => (await tabs()).findIndex((t) => t.active);
    const focus = () => d.exec(FOCUS);
    /** Presses `chord` and waits until the tab at `index` is the shown one. */
    const pressShows = (chord, index, what) =>
      d.keys(chord).then(() => d.waitScript(`return document.querySelector("${TAB}.active") === document.querySelectorAll("${TAB}")[arguments[0]] ? true : null;`, what, index));
    const send = async (text) => {
      await d.type(".composer textarea", `${text}\uE007`);
      await d.waitFor(".question[data-question=confirm]", "the tool approval");
      await d.click(".question [data-answer=yes]");
      await d.waitScript(IDLE, "the turn to end");
    };
    await openProject(d, project);
    await send("rode `make lint`");

    // Ctrl+T from the message box: a second conversation in the same folder, shown, its message box focused.
    await d.exec(`document.querySelector(".composer textarea").focus(); return true;`);
    await d.keys("\uE009t");
    await d.waitScript(`return document.querySelectorAll("${TAB}").length === 2 ? true : null;`, "the second tab");
    await d.waitScript(IDLE, "the second conversation's agent");
    const opened = await tabs();
    if (opened[1].cwd !== opened[0].cwd || (await active()) !== 1) throw new Error(`Ctrl+T opened ${JSON.stringify(opened)}`);
    await d.waitScript(`${FOCUS.replace("return", "const f =")}; return f === "composer" ? true : null;`, "the new tab's message box to take the focus");
    process.stdout.write("ok: Ctrl+T opens a conversation in the same folder\n");

    // The second conversation runs its own command as a background job.
    await send("rode `npm run dev` em segundo plano");

    // Ctrl+Shift+Tab and Ctrl+Tab go round, from a button too.
    await d.exec(`document.querySelector("[data-action=toggle-terminals]").focus(); return true;`);
    await pressShows("\uE009\uE008\uE004", 0, "Ctrl+Shift+Tab to show the first tab");
    await pressShows("\uE009\uE004", 1, "Ctrl+Tab to show the second tab");
    await pressShows("\uE009\uE004", 0, "Ctrl+Tab to go round to the first tab");
    process.stdout.write("ok: Ctrl+Tab and Ctrl+Shift+Tab go round the tabs\n");

    // The first conversation's canvas: its command's card shows its own command.
    await d.click("[data-action=toggle-canvas]");
    await d.waitFor(".canvas[data-state=ready] [data-card^='term:call:']", "the command's terminal card");
    const cards = await d.exec(`
      return [...document.querySelectorAll("[data-card^='term:']")].map((c) => ({
        title: c.querySelector(".canvas-card-title").textContent,
        text: window.__kestrunTerminals?.buffer(c.dataset.card.slice(5))?.text ?? "",
      }));`);
    const lint = cards.find((c) => c.title === "make lint");
    if (!lint || !lint.text.includes("$ make lint") || lint.text.includes("npm run dev") || cards.some((c) => c.title.includes("npm"))) {
      throw new Error(`the first conversation's board shows ${JSON.stringify(cards)}`);
    }
    await shot("tabs-canvas");
    process.stdout.write("ok: the make lint card keeps its own output after another conversation's command\n");

    // The canvas card's pin star says what the next click does.
    const pin = "[data-card='chat'] [data-action=pin-card]";
    if ((await d.exec(`return document.querySelector(arguments[0]).title;`, pin)) !== "Fixar") throw new Error("the canvas star is not titled Fixar");
    await d.click(pin);
    await d.waitScript(`return document.querySelector(arguments[0]).title === "Desafixar" ? true : null;`, "the canvas star's tooltip after pinning", pin);
    await d.click("[data-action=toggle-canvas]");
    process.stdout.write("ok: the canvas pin star's tooltip follows the pin\n");

    // The sidebar's pin star: the star under the pointer after a click is the one clicked, now "Desafixar".
    await d.waitScript(`return document.querySelectorAll(".sessions [data-action=pin]").length >= 2 ? true : null;`, "both conversations in the list");
    const star = ".sessions .session-item:last-child [data-action=pin]";
    const clicked = await d.exec(
      `const b = document.querySelector(arguments[0]); const r = b.getBoundingClientRect(); return { session: b.dataset.session, x: r.x + r.width / 2, y: r.y + r.height / 2, title: b.title };`,
      star,
    );
    if (clicked.title !== "Fixar") throw new Error(`an unpinned star is titled ${clicked.title}`);
    await d.click(star);
    await d.waitScript(`return document.querySelector(".sessions [data-action=pin][aria-pressed=true]") ? true : null;`, "the pinned conversation");
    const under = await d.exec(`const b = document.elementFromPoint(arguments[0], arguments[1])?.closest("button"); return { session: b?.dataset.session, title: b?.title };`, clicked.x, clicked.y);
    if (under.session !== clicked.session || under.title !== "Desafixar") throw new Error(`after pinning, the star under the pointer is ${JSON.stringify(under)} (clicked ${clicked.session})`);
    await shot("tabs-pinned");
    process.stdout.write("ok: the pinned star under the pointer says Desafixar\n");

    // Ctrl+L from anywhere: the message box.
    await d.exec(`document.querySelector("[data-action=open-folder]").focus(); return true;`);
    await d.keys("\uE009l");
    if ((await focus()) !== "composer") throw new Error(`Ctrl+L left the focus on ${await focus()}`);
    process.stdout.write("ok: Ctrl+L goes to the message box\n");

    // Inside a terminal Ctrl+W is the shell's; Ctrl+Tab still switches tabs.
    await d.keys("\uE009\uE008`");
    await d.waitScript(`return document.activeElement?.closest(".xterm") ? true : null;`, "the new shell's terminal to take the focus");
    await d.keys("\uE009w");
    await d.exec("return new Promise((r) => setTimeout(() => r(true), 300));");
    if ((await tabs()).length !== 2) throw new Error("Ctrl+W in a terminal closed the tab");
    await pressShows("\uE009\uE004", 1, "Ctrl+Tab from inside a terminal");
    await pressShows("\uE009\uE008\uE004", 0, "Ctrl+Shift+Tab back");
    process.stdout.write("ok: in a terminal Ctrl+W stays with the shell and Ctrl+Tab still switches\n");

    // Ctrl+W with unsaved edits asks first; kept, the tab stays.
    await d.click("[data-action=toggle-files]");
    await d.click(`.tree-row[data-path="${join(project, "notas.txt")}"]`);
    await d.type(".editor .cm-content", "Z");
    await d.waitFor(".editor[data-dirty]", "the unsaved mark");
    await d.keys("\uE009w");
    await d.waitFor("[data-dialog=discard] [data-answer=keep]", "the window's own question before closing");
    await d.click("[data-dialog=discard] [data-answer=keep]");
    await d.waitScript(`return document.querySelector("[data-dialog=discard]") ? null : true;`, "the question to go");
    if ((await tabs()).length !== 2) throw new Error("Ctrl+W closed a tab with unsaved edits the user kept");
    await d.exec(`document.querySelector(".composer textarea").focus(); return true;`);
    await d.keys("\uE009w");
    await d.click("[data-dialog=discard] [data-answer=discard]");
    await d.waitScript(`return document.querySelectorAll("${TAB}").length === 1 ? true : null;`, "Ctrl+W to close the tab");
    process.stdout.write("ok: Ctrl+W asks before losing unsaved edits, then closes the tab\n");

    // With no agent, a message that is not sent leaves the new tab unnamed.
    // The spare agent started in advance serves one more conversation; the next one finds none.
    writeFileSync(noAgent, "");
    await d.keys("\uE009t");
    await d.waitScript(`return document.querySelectorAll("${TAB}").length === 2 ? true : null;`, "the tab that takes the spare agent");
    await d.exec("return new Promise((r) => setTimeout(() => r(true), 2500));");
    await d.keys("\uE009t");
    await d.waitScript(`return document.querySelectorAll("${TAB}").length === 3 ? true : null;`, "the tab without an agent");
    await d.waitScript(`const s = document.querySelector(".pane")?.dataset.status; return s === "error" || s === "exited" ? s : null;`, "the failed start");
    await d.type(".composer textarea", "conserte o build\uE007");
    await d.exec("return new Promise((r) => setTimeout(() => r(true), 1500));");
    const last = (await tabs()).find((t) => t.active);
    if (last.title === "conserte o build") throw new Error("the unsent message named the tab");
    await shot("tabs-no-agent");
    process.stdout.write(`ok: the unsent message left the tab as "${last.title}"\n`);
  });
}

runMain(main);
