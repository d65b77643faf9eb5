// End-to-end test of what the window asks of the agent beyond the turns
// themselves, with the real program and the agent stand-in:
//
//   node e2e/agent-requests.mjs KESTRUN_BINARY BREL_STANDIN [ARTIFACT_DIR]
//
// Run it inside `xvfb-run -a dbus-run-session`. The reasoning picker offers
// the agent's levels for each model under Portuguese names, and near the
// bottom of the screen its list opens upward inside the window; an address the
// agent asks to open reaches the desktop's browser (a stand-in browser that
// writes what it was given to a file) and a file address is refused with a
// notice; the title the agent gives a conversation shows in the list while
// its turn still waits for an approval; a conversation whose agent writes its
// session file only at the first prompt is restored after a restart; and the
// statistics window asks the control engine to sync when it opens and on
// "Atualizar".
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeTestRoot, openProject, parseArgs, runMain, savedState, until, withApp } from "./harness.mjs";

const { binary, standin, artifacts } = parseArgs("agent-requests.mjs");

const LEVELS = [
  ["off", "Desligado"],
  ["minimal", "Mínimo"],
  ["low", "Baixo"],
  ["medium", "Médio"],
  ["high", "Alto"],
  ["xhigh", "Muito alto"],
  ["max", "Máximo"],
];
// The stand-in's second model reasons at fewer levels.
const SMALL_MODEL_LEVELS = LEVELS.filter(([value]) => ["off", "low", "medium", "high"].includes(value));

const LEVEL_LIST = `.pickers [role=listbox][aria-label="Raciocínio"]`;
const LEVEL_BUTTON = `.pickers .thinking-picker button[aria-haspopup=listbox]`;
const PICKER_OPTIONS = `
  const picker = document.querySelector('${LEVEL_LIST}');
  return picker ? Array.from(picker.querySelectorAll("[role=option]")).map((o) => [o.dataset.value, o.textContent]) : null;`;

/** A desktop entry that handles web addresses by writing them to `opened`, made the default in `home`. */
function installTestBrowser(root, home) {
  const opened = join(root, "navegador-aberto.txt");
  const program = join(root, "navegador-de-teste");
  writeFileSync(program, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(program, 0o755);
  const apps = join(home, ".local/share/applications");
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, "kestrun-navegador-de-teste.desktop"),
    `[Desktop Entry]\nType=Application\nName=Navegador de teste\nExec=${program} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
  );
  mkdirSync(join(home, ".config"), { recursive: true });
  writeFileSync(join(home, ".config/mimeapps.list"), "[Default Applications]\nx-scheme-handler/http=kestrun-navegador-de-teste.desktop\nx-scheme-handler/https=kestrun-navegador-de-teste.desktop\n");
  return () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []);
}

function fail(message) {
  throw new Error(message);
}

async function main() {
  const requestLog = "pedidos-do-agente.txt";
  const test = makeTestRoot("kestrun-agent-requests-", standin, {
    BREL_STANDIN_DELAY_MS: "20",
    BREL_STANDIN_SESSION_AT_FIRST_PROMPT: "1",
  });
  const { root, home } = test;
  test.env.BREL_STANDIN_REQUEST_LOG = join(root, requestLog);
  const requests = () => (existsSync(join(root, requestLog)) ? readFileSync(join(root, requestLog), "utf8").split("\n").filter(Boolean) : []);
  const opened = installTestBrowser(root, home);
  const project = join(root, "projeto");
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, "leia-me.txt"), "um projeto pequeno\n");
  const stateFile = join(root, "state", "state.json");
  const address = "https://example.org/entrar?via=kestrun";
  const firstPrompt = `Abra ${address} e rode \`echo oi\` no bash, por favor`;
  // The stand-in names a session by its first prompt, within 48 bytes: here cut at a word's end, with "…".
  const title = `Abra ${address} e…`;

  await withApp(test, { binary, artifacts, failureShot: "agent-requests-failure" }, async ({ d, shot, restart }) => {
    await openProject(d, project);

    // The reasoning picker: the agent's levels for the model, under Portuguese names.
    const levels = await d.waitScript(`const o = (() => { ${PICKER_OPTIONS} })(); return o && o.length === arguments[0] ? o : null;`, "the agent's reasoning levels", LEVELS.length);
    if (JSON.stringify(levels) !== JSON.stringify(LEVELS)) fail(`the picker offers ${JSON.stringify(levels)}`);

    // With the composer at the bottom of the screen the list opens upward and
    // every level stays inside the window: "Máximo" is chosen with the mouse,
    // the first level back from the keyboard.
    const screenRect = await d.req("GET", d.s("/window/rect"));
    await d.req("POST", d.s("/window/rect"), { x: 0, y: 1000 - 700, width: 1100, height: 700 });
    await d.waitScript(`return Math.abs(innerWidth - 1100) < 40 && Math.abs(innerHeight - 700) < 80 ? true : null;`, "the window at 1100×700");
    const first = await d.exec(`return document.querySelector('${LEVEL_BUTTON}').textContent;`);
    await d.click(LEVEL_BUTTON);
    const boxes = await d.waitScript(
      `const list = document.querySelector('${LEVEL_LIST}');
       if (!list || list.hidden || !list.dataset.placement || document.activeElement !== list) return null;
       return { placement: list.dataset.placement, focused: document.activeElement === list, view: [window.innerWidth, window.innerHeight],
                options: Array.from(list.querySelectorAll("[role=option]")).map((o) => { const r = o.getBoundingClientRect(); return [o.textContent, r.left, r.top, r.right, r.bottom]; }) };`,
      "the open level list",
    );
    await shot("thinking-levels-after");
    const [width, height] = boxes.view;
    const outside = boxes.options.filter(([, l, t, r, b]) => l < 0 || t < 0 || r > width || b > height);
    if (boxes.placement !== "up" || outside.length) fail(`the level list near the bottom: ${JSON.stringify(boxes)}`);
    await d.click(`${LEVEL_LIST} [data-value="max"]`);
    await d.waitScript(
      `const b = document.querySelector('${LEVEL_BUTTON}'); return b.textContent === "Máximo" && document.activeElement === b && document.querySelector('${LEVEL_LIST}').hidden ? true : null;`,
      "Máximo chosen",
    );
    const back = LEVELS.findIndex(([, label]) => label === first);
    await d.keys("\uE007");
    await d.waitScript(`return document.activeElement === document.querySelector('${LEVEL_LIST}') ? true : null;`, "the list to take the keys");
    await d.keys("\uE011", ...Array(Math.max(0, back)).fill("\uE015"), "\uE007");
    await d.waitScript(`return document.querySelector('${LEVEL_BUTTON}').textContent === arguments[0] ? true : null;`, `${first} chosen from the keyboard`, first);
    await d.req("POST", d.s("/window/rect"), screenRect);
    process.stdout.write("ok: near the bottom of the screen the level list opens upward inside the window and Máximo can be chosen\n");

    await d.waitScript(`return document.querySelector('.pickers select[aria-label="Modelo"] option[value="standin/standin-2"]') ? true : null;`, "the model list");
    await d.exec(`const s = document.querySelector('.pickers select[aria-label="Modelo"]'); s.value = "standin/standin-2"; s.dispatchEvent(new Event("change", { bubbles: true }));`);
    const fewer = await d.waitScript(`const o = (() => { ${PICKER_OPTIONS} })(); return o && o.length === arguments[0] ? o : null;`, "the second model's levels", SMALL_MODEL_LEVELS.length);
    if (JSON.stringify(fewer) !== JSON.stringify(SMALL_MODEL_LEVELS)) fail(`after the model change the picker offers ${JSON.stringify(fewer)}`);
    process.stdout.write("ok: the picker offers each model's levels with Portuguese names\n");

    // An address to open and a title, while the turn waits for an approval.
    await d.type(".composer textarea", `${firstPrompt}\uE007`);
    await d.waitFor(".question[data-question=confirm]", "the tool approval");
    await until(() => opened().includes(address), "the browser to get the address");
    const noticeText = await d.exec(`return Array.from(document.querySelectorAll(".rows .notice")).map((e) => e.textContent).join("\\n");`);
    if (!noticeText.includes(`Abrindo no navegador: ${address}`)) fail(`no opening notice: ${noticeText}`);
    const listed = await d.waitScript(
      `return Array.from(document.querySelectorAll(".sessions .session-title")).some((e) => e.textContent === arguments[0]) ? true : null;`,
      "the agent's title in the conversation list",
      title,
    );
    const waiting = await d.exec(`return !!document.querySelector(".question[data-question=confirm]") && document.querySelector(".pane")?.dataset.status === "running";`);
    if (!listed || !waiting) fail("the title reached the list only after the turn");
    await shot("agent-requests-title-and-address");
    process.stdout.write("ok: the address reached the browser and the title the list, mid-turn\n");

    await d.click(".question [data-answer=yes]");
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle" && !document.querySelector(".streaming") ? true : null;`, "the turn to end");

    // A file address is not the browser's: the notice stays and says why.
    await d.type(".composer textarea", "abra file:///etc/passwd\uE007");
    const refusal = await d.waitScript(
      `const w = Array.from(document.querySelectorAll(".rows .notice.warning")).map((e) => e.textContent).find((t) => t.includes("O navegador não abriu o endereço"));
       return w ?? null;`,
      "the refusal notice",
    );
    if (!refusal.includes("Not allowed to open url file:///etc/passwd")) fail(`unexpected refusal: ${refusal}`);
    const notes = await d.exec(`return Array.from(document.querySelectorAll(".rows .notice")).map((e) => e.textContent);`);
    if (!notes.some((t) => t.includes("Abrindo no navegador: file:///etc/passwd"))) fail(`the opening notice went: ${JSON.stringify(notes)}`);
    if (opened().some((u) => u.startsWith("file:"))) fail("the file address reached the browser");
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle" && !document.querySelector(".streaming") ? true : null;`, "the second turn to end");
    process.stdout.write("ok: a file address is refused with a notice\n");

    // The session file, written at the first prompt, reaches the saved tabs.
    const saved = await until(() => savedState(stateFile)?.openTabs?.find((t) => t.cwd === project && t.sessionFile), "the saved tab with the session file");
    if (!existsSync(saved.sessionFile)) fail(`the saved session file is not there: ${saved.sessionFile}`);

    // After a restart the conversation is back with its rows.
    await restart();
    await d.waitScript(
      `return Array.from(document.querySelectorAll(".row-user .bubble")).some((e) => e.textContent === arguments[0]) ? true : null;`,
      "the restored conversation's first message",
      firstPrompt,
    );
    await shot("agent-requests-restored");
    process.stdout.write("ok: a conversation whose file came at the first prompt is restored\n");

    // The statistics ask the control engine to sync when they open and on "Atualizar".
    const syncs = () => requests().filter((line) => line === "stats_sync\tno-session").length;
    if (syncs() !== 0) fail("stats_sync was sent before the statistics opened");
    await d.click("[data-action=open-stats]");
    await d.waitFor(".stats", "the statistics window");
    await until(() => syncs() === 1, "stats_sync as the statistics open");
    // A click while that sync is still answered joins it and sends none of its own.
    await d.waitFor(`.stats-ready[aria-busy="false"]`, "the statistics read after the first sync");
    await d.click("[data-action=stats-refresh]");
    await until(() => syncs() === 2, "stats_sync on Atualizar");
    if (requests().some((line) => line === "stats_sync\tsession")) fail("stats_sync went to a conversation engine");
    process.stdout.write("ok: the statistics sync on the control engine\n");
  });
}

runMain(async () => {
  await main();
  process.stdout.write("agent requests e2e: ok\n");
});
