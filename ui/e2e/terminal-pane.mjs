// End-to-end test of opening shells from the terminal pane, typing only on
// the keyboard: after "Novo terminal" the keys reach the new shell (Space and
// Enter open no more shells), the list names each shell whole and says the
// user opened it, and a long list scrolls inside the pane; the pane shows over
// the canvas too; closing a tab or the window while a shell runs a command
// asks first, and an idle shell's tab closes without a question.
//
//   node e2e/terminal-pane.mjs KESTRUN_BINARY BREL_STANDIN [ARTIFACT_DIR]
//
// Run it inside `xvfb-run -a dbus-run-session`. Screenshots land in ARTIFACT_DIR.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { makeTestRoot, openProject, parseArgs, runMain, withApp } from "./harness.mjs";

const { binary, standin, artifacts } = parseArgs("terminal-pane.mjs");

const SHOWN_TEXT = `
  const row = document.querySelector(".terminals-row[data-shown]");
  return row && window.__kestrunTerminals ? (window.__kestrunTerminals.buffer(row.dataset.entry)?.text ?? "") : "";`;

async function main() {
  const test = makeTestRoot("kestrun-terminal-pane-e2e-", standin, { SHELL: "/bin/bash" });
  // A folder name long enough to be cut in a narrow list.
  const project = join(test.root, "projeto-com-um-nome-bem-comprido");
  mkdirSync(project, { recursive: true });
  await withApp(test, { binary, artifacts, failureShot: "terminal-pane-failure" }, async ({ d, shot }) => {
    const rows = () => d.exec(`return document.querySelectorAll(".terminals-row").length;`);
    await openProject(d, project);
    await d.click("[data-action=toggle-terminals]");
    await d.click("[data-action=new-shell]");
    await d.waitFor(".terminals-row[data-status=running]", "the running shell");
    await d.waitScript(`return document.activeElement?.closest(".terminal-view") ? true : null;`, "the new terminal to take the focus");
    // Typed on the keyboard, not into a chosen element: it goes where the focus is.
    await d.keys(..."echo oi mundo", "\uE007", " ", "\uE007");
    await d
      .until(async () => (/[\r\n]oi mundo\r?\n/.test(await d.exec(SHOWN_TEXT)) ? true : null), "the shell's answer")
      .catch(async (err) => {
        throw new Error(`${err.message}; the terminal holds ${JSON.stringify(await d.exec(SHOWN_TEXT))}`);
      });
    if ((await rows()) !== 1) throw new Error(`typing opened more shells: ${await rows()} in the list`);
    await shot("terminal-pane-focused");
    process.stdout.write("ok: the new shell takes the keyboard; Space and Enter open no other shell\n");

    // Who opened it, and its whole name.
    const meta = await d.exec(`return document.querySelector(".terminals-row .terminals-row-meta > span:last-child").textContent;`);
    if (meta !== "aberto por você") throw new Error(`the user's shell is described as ${JSON.stringify(meta)}`);
    const title = await d.exec(`const t = document.querySelector(".terminals-row .list-row-title"); return { text: t.textContent, cut: t.scrollWidth > t.clientWidth + 1 };`);
    if (title.text !== "bash · projeto-com-um-nome-bem-comprido" || title.cut) throw new Error(`the shell's name is not shown whole: ${JSON.stringify(title)}`);
    const icon = await d.exec(`return document.querySelector("[data-action=new-shell] svg").getAttribute("class");`);
    if (!/terminal/.test(icon)) throw new Error(`the new-terminal button shows ${icon}`);
    process.stdout.write("ok: the list names the shell whole and says the user opened it\n");

    // Many shells: the list scrolls inside the pane, its last row reachable.
    for (let i = 0; i < 7; i++) {
      await d.keys("\uE009\uE008`");
      await d.waitScript(`return document.querySelectorAll(".terminals-row").length === arguments[0] ? true : null;`, `shell ${i + 2}`, i + 2);
    }
    const box = await d.exec(`
      const pane = document.querySelector(".terminals-pane").getBoundingClientRect();
      const list = document.querySelector(".terminals-list");
      const rect = list.getBoundingClientRect();
      return { paneBottom: pane.bottom, listBottom: rect.bottom, scrolls: list.scrollHeight > list.clientHeight, windowBottom: window.innerHeight };`);
    if (box.listBottom > box.paneBottom + 1 || box.paneBottom > box.windowBottom + 1 || !box.scrolls) throw new Error(`the list does not scroll inside the pane: ${JSON.stringify(box)}`);
    await d.exec(`const l = document.querySelector(".terminals-list"); l.scrollTop = l.scrollHeight; return true;`);
    await shot("terminal-pane-many");
    process.stdout.write(`ok: ${await rows()} shells scroll inside the pane\n`);

    // Over the canvas the pane still shows, and its button still hides and shows it.
    await d.click("[data-action=toggle-canvas]");
    await d.waitFor(".canvas", "the canvas");
    await d.waitFor(".terminals-pane", "the open terminal pane under the canvas");
    await d.click("[data-action=toggle-terminals]");
    await d.waitScript(`return !document.querySelector(".terminals-pane") ? true : null;`, "the pane hidden over the canvas");
    await d.click("[data-action=toggle-terminals]");
    await d.waitFor(".terminals-pane", "the pane shown again over the canvas");
    await shot("terminal-pane-canvas");
    await d.click("[data-action=toggle-canvas]");
    await d.waitFor(".pane", "the conversation back");
    process.stdout.write("ok: the terminals button shows and hides the pane over the canvas\n");

    // A shell running a command: closing its tab or the window asks first,
    // naming the command, and keeping it keeps everything; once the command
    // has ended the tab closes without a question.
    const shellId = await d.exec(`return document.querySelector(".terminals-row[data-shown]").dataset.entry;`);
    await d.exec(`return window.__kestrunTerminals.input(arguments[0], "sleep 100\\r").then(() => true);`, shellId);
    await d.waitScript(`return window.__kestrunTerminals.knownRunningCommands().some((r) => r.command === "sleep 100") ? true : null;`, "the shell to run sleep");
    const question = async (what) => {
      await d.waitFor("[data-dialog=discard]", `the question before ${what}`);
      const asked = await d.exec(`const q = document.querySelector("[data-dialog=discard]");
        return { text: q.querySelector(".discard-question").textContent, keep: q.querySelector("[data-answer=keep]").textContent, end: q.querySelector("[data-answer=discard]").textContent };`);
      if (!asked.text.includes("“sleep 100”") || asked.keep !== "Continuar executando" || asked.end !== "Encerrar e fechar") throw new Error(`${what} asked ${JSON.stringify(asked)}`);
      return asked;
    };
    await d.click(".tab.active .tab-close");
    await question("closing the tab");
    await shot("terminal-pane-close-question");
    await d.click("[data-dialog=discard] [data-answer=keep]");
    await d.waitScript(`return !document.querySelector("[data-dialog=discard]") ? true : null;`, "the question to go");
    if ((await d.exec(`return document.querySelectorAll(".tab").length;`)) !== 1) throw new Error("keeping the command closed the tab");
    if ((await d.exec(`return document.querySelector(".terminals-row[data-entry='" + arguments[0] + "']")?.dataset.status;`, shellId)) !== "running")
      throw new Error("keeping the command ended the shell");
    await d.click(".wc-close");
    await question("closing the window");
    await d.click("[data-dialog=discard] [data-answer=keep]");
    await d.waitScript(`return !document.querySelector("[data-dialog=discard]") ? true : null;`, "the window's question to go");
    process.stdout.write("ok: closing the tab or the window with a command running asks, naming it\n");

    // Ctrl+C ends the command: the shell is idle and its tab closes at once.
    await d.exec(`return window.__kestrunTerminals.input(arguments[0], "\\u0003").then(() => true);`, shellId);
    await d.waitScript(`return window.__kestrunTerminals.knownRunningCommands().length === 0 ? true : null;`, "the shell back at its prompt");
    await d.click(".tab.active .tab-close");
    await d.waitScript(`return document.querySelectorAll(".tab").length === 0 ? true : null;`, "the tab to close");
    if (await d.exec(`return !!document.querySelector("[data-dialog=discard]");`)) throw new Error("an idle shell's tab asked before closing");
    process.stdout.write("ok: a tab whose shells are idle closes without a question\n");
  });
}

runMain(main);
