// End-to-end test of the files pane: drives the real kestrun window through
// WebKitWebDriver over a git repository it makes.
//
//   node e2e/files.mjs KESTRUN_BINARY BREL_STANDIN [ARTIFACT_DIR]
//
// Run it inside `xvfb-run -a dbus-run-session`. The pane shows the branch and
// the badges; a file is edited and saved with Ctrl+S; a change on disk while
// the buffer holds edits gives the bar, a save then the conflict, and
// "Sobrescrever" writes; the stand-in agent edits a file and returns its diff,
// whose "Reverter" puts the file back. Screenshots land in ARTIFACT_DIR.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeTestRoot, openProject, parseArgs, runMain, until, withApp } from "./harness.mjs";
import { sleep } from "./webdriver.mjs";

const { binary, standin, artifacts } = parseArgs("files.mjs");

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
  });
}

runMain(main);
