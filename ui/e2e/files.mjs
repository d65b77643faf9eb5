// End-to-end test of the files pane: drives the real kestrun window through
// WebKitWebDriver over a git repository it makes.
//
//   node e2e/files.mjs KESTRUN_BINARY BREL_STANDIN [ARTIFACT_DIR]
//
// Run it inside `xvfb-run -a dbus-run-session`. The pane shows the branch and
// the badges; a file is edited and saved with Ctrl+S; a change on disk while
// the buffer holds edits gives the bar, a save then the conflict, and
// "Sobrescrever" writes; the stand-in agent edits a file and returns its diff,
// whose "Reverter" puts the file back. A Python file indented by 4 spaces
// and a Makefile indented by tabs get Enter and Tab as they are written, and
// a save changes only the lines typed (the Python still compiles); Ctrl+W
// over unsaved edits asks, and each answer does what it says. The search
// panel (Ctrl+F) speaks Portuguese. Screenshots land in ARTIFACT_DIR.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeTestRoot, openProject, parseArgs, runMain, until, withApp } from "./harness.mjs";
import { sleep } from "./webdriver.mjs";

const { binary, standin, artifacts } = parseArgs("files.mjs");

// Key codes of WebDriver: Ctrl, Home, End, Down, Enter, Tab. A chord with
// Ctrl goes alone: Ctrl stays held to the end of what one call types.
const [CTRL, HOME, END, DOWN, ENTER, TAB] = ["\uE009", "\uE011", "\uE010", "\uE015", "\uE007", "\uE004"];

const PYTHON = ["def total(values):", "    result = 0", "    for value in values:", "        result += value", "    return result", "result = None", "print(total([1, 2, 3]))", ""].join("\n");
const MAKEFILE = ["all: app", "app: main.c", "\tcc -o app main.c", "clean:", "\trm -f app", "echo limpo", ""].join("\n");

function git(cwd, ...args) {
  execFileSync("git", ["-C", cwd, ...args], { stdio: "ignore", env: { ...process.env, GIT_CONFIG_NOSYSTEM: "1", HOME: cwd } });
}

async function main() {
  const test = makeTestRoot("kestrun-files-e2e-", standin);
  const project = join(test.root, "repo");
  mkdirSync(join(project, "src"), { recursive: true });
  const notes = join(project, "notas.txt");
  const original = "primeira linha\nsegunda linha\nterceira linha\n";
  writeFileSync(notes, original);
  writeFileSync(join(project, "src", "app.ts"), "export const a = 1;\n");
  writeFileSync(join(project, "calc.py"), PYTHON);
  writeFileSync(join(project, "Makefile"), MAKEFILE);
  git(project, "init", "-q", "-b", "principal");
  git(project, "-c", "user.name=t", "-c", "user.email=t@t", "add", ".");
  git(project, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "início");
  writeFileSync(join(project, "src", "app.ts"), "export const a = 2;\n");
  writeFileSync(join(project, "novo.txt"), "novo\n");

  const row = (path) => `.tree-row[data-path="${path}"]`;
  await withApp(test, { binary, artifacts, failureShot: "files-failure" }, async ({ d, shot }) => {
    await openProject(d, project);

    // The pane: branch and badges.
    await d.click("[data-action=toggle-files]");
    await d.waitFor(".files-branch[data-branch=principal]", "the branch");
    await d.waitFor(`${row(join(project, "src"))} [data-badge=M]`, "the folder's M badge");
    await d.waitFor(`${row(join(project, "novo.txt"))} [data-badge="?"]`, "the new file's badge");
    await d.click(row(join(project, "src")));
    await d.waitFor(`${row(join(project, "src", "app.ts"))} [data-badge=M]`, "the changed file's badge");
    await shot("files-badges");
    process.stdout.write("ok: branch and badges\n");

    // Edit and save.
    await d.click(row(notes));
    await d.waitFor(".files-doc[data-doc=editor] .cm-content", "the editor");
    await d.type(".files-doc .cm-content", "X");
    await d.waitFor(".editor[data-dirty]", "the unsaved mark");
    await d.type(".files-doc .cm-content", "\uE009s\uE000");
    await until(() => readFileSync(notes, "utf8") === `X${original}`, "the saved file");
    await d.waitScript(`return !document.querySelector(".editor[data-dirty]");`, "the clean editor after the save");
    process.stdout.write("ok: edited and saved\n");

    // A change on disk while the buffer holds edits, then a save: the conflict.
    await d.type(".files-doc .cm-content", "Y");
    await d.waitFor(".editor[data-dirty]", "the second unsaved mark");
    await sleep(50);
    writeFileSync(notes, "mudado lá fora\n");
    await d.waitFor(".editor-bar[data-bar=changed]", "the changed-on-disk bar");
    await d.type(".files-doc .cm-content", "\uE009s\uE000");
    await d.waitFor(".editor-bar[data-bar=conflict]", "the conflict bar");
    if (readFileSync(notes, "utf8") !== "mudado lá fora\n") throw new Error("the conflicting save wrote the file");
    await shot("files-conflict");
    await d.click("[data-action=overwrite]");
    await until(() => readFileSync(notes, "utf8") === `XY${original}`, "the overwrite");
    process.stdout.write("ok: conflict bar and overwrite\n");

    // Back to the original text, then the agent edits it and returns its diff.
    writeFileSync(notes, original);
    await d.waitScript(`return !document.querySelector(".editor-bar");`, "the editor to follow the disk");
    await d.type(".composer textarea", "Por favor edite `notas.txt`\uE007");
    await d.waitFor("[data-action=show-edit-diff]", "the edit's row");
    await until(() => readFileSync(notes, "utf8").startsWith("PRIMEIRA LINHA"), "the agent's edit on disk");
    await d.click("[data-action=show-edit-diff]");
    await d.waitFor(".files-doc[data-doc=merge] [data-action=revert-hunk]", "the diff view's revert button");
    await shot("files-edit-diff");
    await d.click("[data-action=revert-hunk]");
    await until(() => readFileSync(notes, "utf8") === original, "the reverted file");
    const message = await d.exec(`return document.querySelector("[data-message=revert]")?.textContent ?? "";`);
    if (message) throw new Error(`the revert showed a message: ${message}`);
    await shot("files-reverted");
    process.stdout.write("ok: the agent's edit reverted from its diff view\n");

    // A Python file indented by 4: Enter keeps the block's indentation, Tab adds 4.
    const calc = join(project, "calc.py");
    const content = (path) => `.files-doc[data-path="${path}"] .cm-content`;
    await d.click(row(calc));
    await d.waitFor(content(calc), "the Python file in the editor");
    // Enter after a block's head needs the language, which loads by itself.
    await d.waitFor(`${content(calc)} .cm-line span`, "the Python highlighting");
    await shot("editor-python-opened");
    await d.type(content(calc), `${CTRL}${HOME}`);
    await d.type(content(calc), `${DOWN}${DOWN}${END}${ENTER}if value < 0:${ENTER}continue${DOWN}${DOWN}${DOWN}${TAB}`);
    await shot("editor-python-edited");
    await d.type(content(calc), `${CTRL}s`);
    const python = PYTHON.replace("values:\n", "values:\n        if value < 0:\n            continue\n").replace("result = None", "    result = None");
    await until(() => readFileSync(calc, "utf8") === python, "the Python file saved with 4-space steps");
    execFileSync("python3", ["-m", "py_compile", calc], { stdio: "pipe" });
    process.stdout.write("ok: a 4-space Python file keeps its indentation and compiles\n");

    // A Makefile indented by tabs: Enter keeps the tab, Tab adds one.
    const makefile = join(project, "Makefile");
    await d.click(row(makefile));
    await d.waitFor(content(makefile), "the Makefile in the editor");
    await d.type(content(makefile), `${CTRL}${HOME}`);
    await d.type(content(makefile), `${DOWN}${DOWN}${END}${ENTER}strip app${DOWN}${DOWN}${DOWN}${TAB}`);
    await shot("editor-makefile-edited");
    await d.type(content(makefile), `${CTRL}s`);
    const make = MAKEFILE.replace("main.c\n\tcc -o app main.c\n", "main.c\n\tcc -o app main.c\n\tstrip app\n").replace("echo limpo", "\techo limpo");
    await until(() => readFileSync(makefile, "utf8") === make, "the Makefile saved with tabs");
    process.stdout.write("ok: a tab-indented Makefile keeps its tabs\n");

    // The search panel speaks Portuguese.
    await d.type(content(makefile), `${CTRL}f`);
    await d.waitFor(".files-doc .cm-search", "the search panel");
    const words = await d.exec(
      `const p = document.querySelector(".files-doc .cm-search"); return [p.querySelector("[name=search]").placeholder, ...[...p.querySelectorAll("button, label")].map((e) => e.getAttribute("aria-label") ?? e.textContent)];`,
    );
    if (words.some((w) => /^(Find|next|previous|all|match case|regexp|by word|replace|replace all|close)$/.test(w))) throw new Error(`the search panel speaks English: ${words.join(", ")}`);
    await d.exec(
      `document.querySelector(".files-doc .cm-search [name=search]").value = "app"; document.querySelector(".files-doc .cm-search [name=search]").dispatchEvent(new KeyboardEvent("keyup")); return true;`,
    );
    for (const scheme of ["light", "dark"]) {
      await d.exec(`document.documentElement.setAttribute("data-scheme", arguments[0]); return true;`, scheme);
      await shot(`editor-search-${scheme}`);
      // Drawn as the window's own buttons and fields: the editor's Save button has the same colours.
      const look = await d.exec(`
        const css = (el) => getComputedStyle(el);
        const button = css(document.querySelector(".files-doc .cm-search .cm-button"));
        const field = css(document.querySelector(".files-doc .cm-search .cm-textfield"));
        const save = css(document.querySelector(".files-doc [data-action=save]"));
        return { same: button.backgroundColor === save.backgroundColor && button.color === save.color && button.borderColor === save.borderColor && field.color === save.color, image: button.backgroundImage };`);
      if (!look.same || look.image !== "none") throw new Error(`the search panel is not drawn with the window's colours (${scheme}): ${JSON.stringify(look)}`);
    }
    await d.exec(`document.documentElement.removeAttribute("data-scheme"); return true;`);
    await d.keys("\uE00C");
    process.stdout.write(`ok: the search panel reads ${words.join(", ")}\n`);

    // Ctrl+W over unsaved edits: "Continuar editando" closes nothing, "Descartar alterações" leaves nothing unsaved open.
    const tabs = `return document.querySelectorAll(".main .tabs[role=group] > .tab").length;`;
    const before = await d.exec(tabs);
    await d.type(content(makefile), "# nota");
    await d.waitFor(".editor[data-dirty]", "the unsaved mark before closing the tab");
    await d.keys(`${CTRL}w`);
    await d.waitFor("[data-dialog=discard] [data-answer=keep]", "the question before closing the tab");
    await shot("editor-discard-question");
    await d.click("[data-dialog=discard] [data-answer=keep]");
    await d.waitScript(`return document.querySelector("[data-dialog=discard]") ? null : true;`, "the question to go");
    if ((await d.exec(tabs)) !== before || !(await d.exec(`return !!document.querySelector(".editor[data-dirty]");`))) throw new Error('"Continuar editando" closed the tab or dropped the edits');
    await d.keys(`${CTRL}w`);
    await d.click("[data-dialog=discard] [data-answer=discard]");
    await d.waitScript(`return document.querySelectorAll(".main .tabs[role=group] > .tab").length === arguments[0] - 1 ? true : null;`, "the tab to close", before);
    await d.waitScript(`return document.querySelector(".files-doc") ? null : true;`, "the editor to close with its edits");
    if (readFileSync(makefile, "utf8") !== make) throw new Error("discarding the edits wrote the file");
    await shot("editor-discarded");
    process.stdout.write("ok: each answer to the discard question does what it says\n");
  });
}

runMain(main);
