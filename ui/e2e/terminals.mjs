// End-to-end test of the terminal pane: drives the real kestrun window through
// WebKitWebDriver.
//
//   node e2e/terminals.mjs KESTRUN_BINARY BREL_STANDIN [ARTIFACT_DIR]
//
// Run it inside `xvfb-run -a dbus-run-session`. A shell opened in the
// conversation's folder answers `echo olá`; `stty size` follows a change of
// the window's width; stopping shows "killed" and it stays so after the
// shell's exit; a bash call of the stand-in agent shows its output in its own
// entry, and a background job its output, echo, dropped-output mark and stop;
// on the canvas a file the agent edited is a card in the editor that saves
// and follows the disk, and a board with a terminal card keeps its layout and
// the card over a restart. Screenshots land in ARTIFACT_DIR.
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeTestRoot, openProject, parseArgs, runMain, savedState, until, withApp } from "./harness.mjs";

const { binary, standin, artifacts } = parseArgs("terminals.mjs");

/** The held output of the shown entry, read from the page. */
const SHOWN_TEXT = `
  const row = document.querySelector(".terminals-row[data-shown]");
  const t = window.__kestrunTerminals;
  return row && t ? (t.buffer(row.dataset.entry)?.text ?? "") : "";`;

/** The canvas files kept anywhere under `dir`. */
function canvasFiles(dir) {
  const found = [];
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    const parent = e.parentPath ?? e.path;
    if (e.isFile() && e.name.endsWith(".json") && parent.endsWith("/canvas")) found.push(join(parent, e.name));
  }
  return found;
}

async function main() {
  const test = makeTestRoot("kestrun-terminals-e2e-", standin, { SHELL: "/bin/bash" });
  const { root, home } = test;
  const project = join(root, "projeto");
  mkdirSync(project, { recursive: true });
  const notes = join(project, "notas.txt");
  writeFileSync(notes, "primeira linha\nsegunda linha\n");
  const ideas = join(project, "ideias.md");
  writeFileSync(ideas, "# Ideias\n");
  await withApp(test, { binary, artifacts, failureShot: "terminals-failure" }, async ({ d, shot, restart }) => {
    // Lines as the screen shows them: control sequences and carriage returns out.
    // eslint-disable-next-line no-control-regex
    const plain = (text) => text.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, "").replace(/\r/g, "");
    const shownText = async () => plain(await d.exec(SHOWN_TEXT));
    const typeInTerminal = (text) => d.type(".terminal-view .xterm-helper-textarea", text);
    const waitOutput = (re, what) =>
      d
        .until(async () => (re.test(await shownText()) ? true : null), what)
        .catch(async (err) => {
          throw new Error(`${err.message}; the terminal holds ${JSON.stringify(await shownText())}`);
        });
    await openProject(d, project);

    // A shell in the conversation's folder.
    await d.click("[data-action=toggle-terminals]");
    await d.click("[data-action=new-shell]");
    await d.waitFor(".terminals-row[data-status=running]", "the running shell");
    await d.waitScript(`return document.querySelector(".terminals-row .list-row-title")?.textContent === "bash · projeto";`, "the shell's title");
    await d.waitFor(".terminal-view .xterm-helper-textarea", "the terminal");
    await typeInTerminal("echo olá\uE007");
    await waitOutput(/\nolá\n/, "the shell's answer");
    await shot("terminals-shell");
    process.stdout.write("ok: a shell answers echo olá\n");

    // The size follows the window.
    const sizes = async (n, what) => {
      const text = await d.until(async () => {
        const t = await shownText();
        return [...t.matchAll(/\n(\d+) (\d+)\n/g)].length >= n ? t : null;
      }, what);
      return [...text.matchAll(/\n(\d+) (\d+)\n/g)].map((m) => [m[1], m[2]]);
    };
    await typeInTerminal("stty size\uE007");
    const [first] = await sizes(1, "the first size");
    const rect = await d.req("GET", d.s("/window/rect"));
    await d.req("POST", d.s("/window/rect"), { width: Math.max(900, rect.width - 300), height: rect.height });
    await d.waitScript(`return window.innerWidth < arguments[0];`, "the narrower window", rect.width - 100);
    // The view refits on its own time: ask again until the shell reports new columns.
    let second = first;
    await d.until(async () => {
      const before = (await sizes(1, "the sizes so far")).length;
      await typeInTerminal("stty size\uE007");
      const all = await sizes(before + 1, "the next size");
      second = all[all.length - 1];
      return second[1] !== first[1] ? true : null;
    }, "the columns to follow the window");
    process.stdout.write(`ok: stty size follows the window (${first.join("x")} then ${second.join("x")})\n`);

    // Stopping.
    await d.click(".terminals-row[data-status=running] [data-action=stop-terminal]");
    await d.waitFor(".terminals-row[data-status=killed]", "the stopped shell");
    await shot("terminals-killed");
    process.stdout.write("ok: stopping shows killed\n");

    // A bash call of the agent gets an entry with its output.
    await d.type(".composer textarea", "rode `echo oi`\uE007");
    await d.waitFor(".question[data-question=confirm]", "the tool approval");
    await d.click(".question [data-answer=yes]");
    await d.waitFor(".terminals-row[data-entry^='call:'][data-status=done]", "the bash call's entry");
    await d.click(".terminals-row[data-entry^='call:']");
    const out = await d.until(async () => ((await shownText()).includes("$ echo oi") ? true : null), "the bash call's output");
    if (!out) throw new Error("no output");
    await shot("terminals-call");
    process.stdout.write("ok: a bash call shows its output\n");
    // A sub-agent's bash call belongs to the sub-agent.
    await d.type(".composer textarea", "peça a um subagente no terminal\uE007");
    const subRow = ".terminals-row[data-entry^='call:sub-'][data-entry$='-bash'][data-status=done]";
    await d.waitFor(subRow, "the sub-agent's bash call");
    const owner = await d.exec(`return document.querySelector(arguments[0] + " .list-row-meta").textContent;`, subRow);
    if (owner.includes("conversa")) throw new Error(`the sub-agent's call is listed as the conversation's: ${owner}`);
    await d.click(subRow);
    await d.until(async () => ((await shownText()).includes("$ wc -l *") ? true : null), "the sub-agent's call output");
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle";`, "the sub-agent's turn to end");
    process.stdout.write(`ok: a sub-agent's bash call is listed as its own (${owner})\n`);

    // A background job of the agent: its output read while shown, input echoed,
    // output the agent dropped marked, and a stop.
    await d.type(".composer textarea", "deixe a vigia em segundo plano\uE007");
    await d.waitFor(".terminals-row[data-entry^='job:'][data-status=running]", "the job's entry");
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle";`, "the turn that started the job to end");
    if (await d.exec(`return !!document.querySelector(".terminals-row[data-entry$='-job']");`)) throw new Error("the call that started the job is still listed");
    // The call that started it is done at once; its row in the conversation tells the job's state.
    const JOB_CALL_BADGE = `return [...document.querySelectorAll(".row-tool")].find((r) => r.querySelector(".tool-args")?.textContent === "vigia --linhas")?.querySelector(".tool-status")?.textContent ?? null;`;
    const badge = await d.exec(JOB_CALL_BADGE);
    if (badge !== "executando em segundo plano") throw new Error(`the running job's call reads ${JSON.stringify(badge)}`);
    await d.click(".terminals-row[data-entry^='job:']");
    await waitOutput(/linha 1\nlinha 2\nlinha 3\n/, "the job's first lines");
    await d.waitFor(".terminal-view[data-entry^='job:'] .xterm-helper-textarea", "the job's terminal");
    await d.type(".terminal-view .xterm-helper-textarea", "olá job\uE007");
    await waitOutput(/\neco: olá job\n/, "the job's echo");
    await d.type(".terminal-view .xterm-helper-textarea", "descartar\uE007");
    await waitOutput(/\n\[saída anterior descartada pelo motor\]\nlinha 7\nlinha 8\n$/, "the mark of the dropped output");
    await shot("terminals-job");
    await d.click(".terminals-row[data-entry^='job:'] [data-action=stop-terminal]");
    await d.waitFor(".terminals-row[data-entry^='job:'][data-status=killed]", "the stopped job");
    await d.waitScript(`${JOB_CALL_BADGE.replace("return ", "const b = ")}; return b === "interrompida";`, "the job's call to read as stopped");
    process.stdout.write("ok: a background job shows its output, echoes input, marks dropped output and stops; its call's row follows it\n");

    // Long after the stop, the shell's own end (code 1) has come: the entry still says killed.
    if (!(await d.exec(`return !!document.querySelector(".terminals-row[data-entry^='pty:'][data-status=killed]");`))) throw new Error("the stopped shell changed status after its exit");

    // The agent edits a file: on the canvas it is a card in the editor.
    await d.type(".composer textarea", "Por favor edite `notas.txt`\uE007");
    await d.waitFor("[data-action=show-edit-diff]", "the edit's row");
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle";`, "the edit's turn to end");
    await d.click("[data-action=toggle-canvas]");
    await d.waitFor(".canvas[data-state=ready] [data-card^='term:call:']", "the canvas with the call's terminal card");
    const fileCard = `[data-card="file:${notes}"]`;
    const cardText = `return document.querySelector(arguments[0] + " .cm-content")?.innerText ?? "";`;
    await d.until(async () => ((await d.exec(cardText, fileCard)).startsWith("PRIMEIRA LINHA") ? true : null), "the edited file's card");
    process.stdout.write("ok: the file the agent edited is a card on the canvas\n");
    // Typed and saved there, with the conflict check; a change on disk comes back into it.
    await d.type(`${fileCard} .cm-content`, "Z");
    await d.waitFor(`${fileCard} .editor[data-dirty]`, "the card's unsaved mark");
    await d.type(`${fileCard} .cm-content`, "\uE009s\uE000");
    await until(() => readFileSync(notes, "utf8") === "ZPRIMEIRA LINHA\nsegunda linha\n", "the file saved from its card");
    await d.waitScript(`return !document.querySelector(arguments[0] + " .editor[data-dirty]");`, "the clean card after the save", fileCard);
    writeFileSync(notes, "mudado lá fora\n");
    await d.until(async () => ((await d.exec(cardText, fileCard)).trim() === "mudado lá fora" ? true : null), "the card to follow the disk");
    process.stdout.write("ok: a file card saves and follows its file on disk\n");

    // Cards moved with the arrow keys are where they were after a restart: the
    // chat and the bash call's terminal, which is rebuilt from the history.
    const callCard = await d.exec(`return document.querySelector("[data-card^='term:call:call-']").dataset.card;`);
    const top = await d.exec(`return document.querySelector(arguments[0]).style.top;`, `[data-card="${callCard}"]`);
    await d.type(`[data-card="${callCard}"]`, "\uE015\uE015");
    const movedTop = `${parseInt(top, 10) + 32}px`;
    await d.waitScript(`return document.querySelector(arguments[0]).style.top === arguments[1];`, "the moved terminal card", `[data-card="${callCard}"]`, movedTop);
    await d.type("[data-card=chat]", "\uE014\uE014");
    await d.waitScript(`return document.querySelector("[data-card=chat]").style.left === "32px";`, "the moved card");
    const saved = await until(() => canvasFiles(home).find((f) => readFileSync(f, "utf8").includes('"chat":{"x":32,"y":0}') && readFileSync(f, "utf8").includes(`"${callCard}":`)), "the saved canvas");
    await shot("terminals-canvas");
    // The state document's debounced save keeps the tab, with its session file, for the next run.
    const stateFile = join(root, "state", "state.json");
    await until(() => savedState(stateFile)?.openTabs?.some((t) => typeof t.sessionFile === "string" && t.sessionFile.length > 0), "the state document with the conversation's tab");
    await restart();
    await d.waitFor(".tab", "the restored tab");
    await d.click("[data-action=toggle-canvas]");
    await d.waitFor(".canvas[data-state=ready] [data-card=chat]", "the canvas after the restart");
    await d.waitScript(`return document.querySelector("[data-card=chat]").style.left === "32px";`, "the card where it was left");
    await d.waitScript(`return document.querySelector(arguments[0])?.style.top === arguments[1];`, "the terminal card where it was left", `[data-card="${callCard}"]`, movedTop);
    const callText = await d.exec(`return window.__kestrunTerminals.buffer(arguments[0])?.text ?? "";`, callCard.slice("term:".length));
    if (!callText.includes("oi")) throw new Error(`the terminal card after the restart holds ${JSON.stringify(callText)}`);
    await d.until(async () => ((await d.exec(cardText, fileCard)).trim() === "mudado lá fora" ? true : null), "the file card after the restart");
    await shot("terminals-canvas-restarted");
    process.stdout.write(`ok: the canvas with its terminal and file cards survives a restart (${saved})\n`);

    // A file opened in the files pane is placed on the board by hand, and the board keeps it.
    await d.click("[data-action=toggle-files]");
    await d.click(`.tree-row[data-path="${ideas}"]`);
    await d.click("[data-action=place-on-canvas]");
    const ideasCard = `[data-card="file:${ideas}"]`;
    await d
      .until(async () => ((await d.exec(cardText, ideasCard)).startsWith("# Ideias") ? true : null), "the placed file's card")
      .catch(async (err) => {
        await shot("terminals-place-failed");
        const cards = await d.exec(`return [...document.querySelectorAll("[data-card]")].map((c) => c.dataset.card + " " + c.innerText.slice(0, 40)).join(" | ");`);
        throw new Error(`${err.message}; the board shows ${cards}`);
      });
    await until(() => canvasFiles(home).some((f) => readFileSync(f, "utf8").includes(`"file:${ideas}":`)), "the placed file in the saved canvas");
    process.stdout.write("ok: a file placed from the files pane is a card the board keeps\n");
  });
}

runMain(main);
