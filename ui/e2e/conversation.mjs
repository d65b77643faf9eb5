// End-to-end test of the conversation window: drives the real kestrun window
// through WebKitWebDriver (plain WebDriver HTTP, no client library).
//
//   node e2e/conversation.mjs KESTRUN_BINARY BREL_STANDIN [ARTIFACT_DIR]
//
// Run it inside `xvfb-run -a dbus-run-session`. It makes its own HOME and
// state folder, picks a project folder, talks to the stand-in agent, approves
// its tool call and pins the conversation; restarts the program, reopens the
// conversation from the list (same rows, its title, still pinned), checks that
// a tool call of the resumed conversation works in the project folder, stops
// a turn while an approval waits, queues and sends a message at once, and
// gets a queued message back after a stop;
// last it starts the program with no agent program and checks that a message
// is kept. Screenshots of each road land in ARTIFACT_DIR.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { APP_ARGS, makeTestRoot, openProject, parseArgs, runMain, savedState, until, withApp } from "./harness.mjs";

const { binary, standin, artifacts } = parseArgs("conversation.mjs");

// The rows as the pane shows them: kind, tool status and text.
const ROWS_SCRIPT = `
  return Array.from(document.querySelectorAll(".rows [data-row-kind]")).map((el) =>
    [el.dataset.rowKind, el.dataset.status || "", (el.querySelector(".md, .bubble, .tool-name, .notice strong") || el).textContent.trim()].join("|"));`;

async function main() {
  const test = makeTestRoot("kestrun-e2e-", standin, { BREL_STANDIN_DELAY_MS: "20" });
  const { root } = test;
  // The engines start in the home folder; the project lies elsewhere, so a
  // resumed conversation's engine must move there. Its only visible file is
  // what the stand-in reads first, which shows where a tool call ran.
  const project = join(root, "projeto");
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, "marcador-do-projeto.txt"), "conteúdo do projeto\n");
  const stateFile = join(root, "state", "state.json");
  const firstPrompt = "Por favor rode `echo oi` no terminal";
  await withApp(test, { binary, artifacts, failureShot: "conversation-failure" }, async ({ d, server, app, shot, restart, launch }) => {
    // First run: a new conversation in a chosen folder.
    await openProject(d, project);
    await d.type(".composer textarea", `${firstPrompt}\uE007`);
    await d.waitScript(`return Array.from(document.querySelectorAll(".row-assistant .md")).some((e) => e.textContent.includes("Você escreveu"));`, "the streamed reply");
    await d.waitFor(".question[data-question=confirm]", "the tool approval");
    const title = await d.exec(`return document.querySelector(".question .question-title").textContent;`);
    if (!title.trim().startsWith("Quer usar bash")) throw new Error(`unexpected approval title: ${title}`);
    await d.click(".question [data-answer=yes]");
    await d.waitFor(".rows [data-row-kind=tool][data-status=done]", "the tool row to finish");
    await d.waitScript(`return document.activeElement === document.querySelector(".composer textarea");`, "the focus back in the composer after the approval");
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle" && !document.querySelector(".streaming");`, "the turn to end");
    const before = await d.exec(ROWS_SCRIPT);
    if (!before.some((r) => r.includes("Vou ler marcador-do-projeto.txt"))) throw new Error(`the first turn did not work in the project folder: ${JSON.stringify(before)}`);
    await shot("conversation");
    process.stdout.write(`rows: ${JSON.stringify(before)}\n`);

    // Pin it from the list (the list is read again once the turn has ended).
    await d.click(".sessions [data-action=pin]");
    await d.waitFor(".sessions .pin-toggle.on", "the pin mark");
    await shot("conversation-pinned");
    // Let the state document's debounced save land before the program ends:
    // the open tab with its session file, in the project folder.
    await until(() => {
      const doc = savedState(stateFile);
      return doc?.openTabs?.some((t) => t.cwd === project && typeof t.sessionFile === "string" && t.sessionFile.length > 0);
    }, "the state document with the conversation's tab");

    // Second run: the conversation is in the list, still pinned, and opens
    // from it with the same rows and the list's title.
    await restart();
    await d.waitFor(".sessions .pin-toggle.on", "the pin after a restart");
    // A tab restored from the last run is closed: the road is the list's.
    await d.exec(`document.querySelectorAll(".tab .tab-close").forEach((b) => b.click());`);
    await d.waitScript(`return document.querySelectorAll(".tab").length === 0;`, "the restored tabs to close");
    await d.click(".sessions .session");
    const after = await d.waitScript(`const rows = (function () { ${ROWS_SCRIPT} })(); return rows.length >= arguments[0] ? rows : null;`, "the reopened rows", before.length);
    await shot("conversation-reopened");
    if (JSON.stringify(after) !== JSON.stringify(before)) {
      throw new Error(`rows differ after restart:\n${JSON.stringify(before)}\n${JSON.stringify(after)}`);
    }
    const tabTitle = await d.exec(`return document.querySelector(".tab.active .tab-title")?.textContent.trim() ?? "";`);
    // Titles are shown without the prompt's code marks.
    const listTitle = firstPrompt.slice(0, 48).replace(/`+/g, "");
    if (tabTitle !== listTitle) throw new Error(`the reopened tab is titled "${tabTitle}", the list says "${listTitle}"`);
    process.stdout.write("ok: conversation reopened with the same rows and its title, still pinned\n");

    // The resumed conversation's agent works in the project folder: its
    // first tool call reads the project's file (the home folder has none).
    await d.type(".composer textarea", "Em que pasta você está?\uE007");
    // The reply repeats the prompt and says which file it reads, or that the
    // folder is empty; it streams, so wait for the whole file name.
    const reply = await d.waitScript(
      `const e = Array.from(document.querySelectorAll(".row-assistant .md")).find((m) => m.textContent.includes("Em que pasta você está?") && /Vou ler \\S+\\.txt|vazia/.test(m.textContent));
       return e ? e.textContent : null;`,
      "the reply after the restart",
    );
    if (!reply.includes("Vou ler marcador-do-projeto.txt")) throw new Error(`the resumed agent is not in the project folder: ${reply}`);
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle" && !document.querySelector(".streaming");`, "the turn after the restart to end");
    await shot("conversation-resumed-folder");
    process.stdout.write("ok: after a restart the tool call ran in the conversation's folder\n");

    // Esc while an approval waits: the turn stops and the card ends with it.
    await d.type(".composer textarea", "Rode `date` no bash\uE007");
    await d.waitFor(".question[data-question=confirm]", "the second approval");
    await d.type(".composer textarea", "\uE00C");
    await d.waitScript(`return !document.querySelector(".question") && document.querySelector(".pane")?.dataset.status === "idle" ? true : null;`, "the card to end with the turn");
    const stopped = await d.exec(`return document.querySelectorAll(".rows [data-row-kind=tool][data-status=stopped]").length;`);
    const told = await d.exec(`return Array.from(document.querySelectorAll(".notice")).some((e) => e.textContent.includes("terminou com o turno"));`);
    if (!stopped || !told) throw new Error(`Esc left the approval unended (stopped rows ${stopped}, notice ${told})`);
    const focused = await d.exec(`return document.activeElement === document.querySelector(".composer textarea");`);
    if (!focused) throw new Error("the focus did not stay in the composer after the stop");
    await shot("conversation-esc-approval");
    process.stdout.write("ok: Esc ends a waiting approval with the turn\n");

    // Queue and send at once: while an approval holds the turn, a follow-up
    // (Alt+Enter) and a steering message (Enter) wait; "Enviar agora" sends
    // the steering message at once, then the follow-up runs.
    await d.type(".composer textarea", "Rode `uname` no bash\uE007");
    await d.waitFor(".question[data-question=confirm]", "the third approval");
    await d.type(".composer textarea", "mensagem para depois\uE00A\uE007\uE000");
    await d.waitFor(".queued [data-queue=followUp]", "the queued follow-up");
    await d.type(".composer textarea", "mensagem urgente\uE007");
    await d.waitFor(".queued [data-queue=steering]", "the queued steering message");
    await shot("conversation-queued");
    await d.click(".queued [data-action=send-now]");
    await d.waitScript(
      `const users = Array.from(document.querySelectorAll(".row-user .bubble")).map((e) => e.textContent);
       return users.includes("mensagem urgente") && users.includes("mensagem para depois") && !document.querySelector(".queued") && document.querySelector(".pane")?.dataset.status === "idle" ? true : null;`,
      "both queued messages to be answered",
    );
    await shot("conversation-send-now");
    process.stdout.write("ok: the steering message went at once and the follow-up after it\n");

    // A stop never loses a queued message: the stand-in drops its queue on a
    // stop, so the queued text comes back into the box, after what is typed
    // there, and a notice says so.
    await d.type(".composer textarea", "Rode `hostname` no bash\uE007");
    await d.waitFor(".question[data-question=confirm]", "the fourth approval");
    await d.type(".composer textarea", "não me perca\uE00A\uE007\uE000");
    await d.waitFor(".queued [data-queue=followUp]", "the message queued before the stop");
    await d.type(".composer textarea", "já digitado");
    await shot("conversation-queued-before-stop");
    await d.type(".composer textarea", "\uE00C");
    const back = await d.waitScript(
      `const box = document.querySelector(".composer textarea");
       return document.querySelector(".pane")?.dataset.status === "idle" && !document.querySelector(".queued") && box.value.includes("não me perca") ? box.value : null;`,
      "the queued text back in the box",
    );
    if (back !== "já digitado\n\nnão me perca") throw new Error(`the box holds ${JSON.stringify(back)}`);
    const returnedNotice = await d.exec(`return Array.from(document.querySelectorAll(".rows .notice")).some((e) => e.textContent.includes("voltou para a caixa de texto"));`);
    if (!returnedNotice) throw new Error("no notice says the queued message came back");
    await shot("conversation-queue-returned");
    process.stdout.write("ok: a stop gives the queued message back to the box, with a notice\n");
    await d.quit();
    await app.allEnded();

    // Third run, with no agent program: the message stays in the box, one
    // clear message says what to do, and a retry is offered.
    server.kill("SIGTERM");
    const { d: d2 } = await launch({ KESTRUN_BREL_PATH: join(root, "sem-brel") });
    await d2.start(APP_ARGS);
    await openProject(d2, project, { waitIdle: false });
    await d2.waitFor("[data-action=retry-start]", "the retry button");
    await d2.type(".composer textarea", "Esta mensagem não pode se perder\uE007");
    await d2.waitScript(
      `return document.querySelector(".composer textarea")?.value === "Esta mensagem não pode se perder" && document.querySelector(".pane")?.dataset.status === "error" ? true : null;`,
      "the text to stay in the box",
    );
    const notices = await d2.exec(`return Array.from(document.querySelectorAll(".rows .notice")).map((e) => e.textContent);`);
    if (notices.length !== 1 || !notices[0].startsWith("O brel não está instalado")) throw new Error(`expected one clear message, got ${JSON.stringify(notices)}`);
    if (await d2.exec(`return document.querySelectorAll(".composer .error").length;`)) throw new Error("the composer repeats the error");
    await shot("conversation-no-agent", d2);
    process.stdout.write("ok: without an agent the message is kept, told once, with a retry\n");
  });
}

runMain(main);
