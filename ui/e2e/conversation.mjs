// End-to-end test of the conversation window: drives the real kestrun window
// through WebKitWebDriver (plain WebDriver HTTP, no client library).
//
//   node e2e/conversation.mjs KESTRUN_BINARY BREL_STANDIN [ARTIFACT_DIR]
//
// Run it inside `xvfb-run -a dbus-run-session`. It makes its own HOME and
// state folder, picks a folder, talks to the stand-in agent, approves its tool
// call, restarts the program and reopens the conversation from the list.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { sleep, startDriver } from "./webdriver.mjs";

const [binary, standin, artifactArg] = process.argv.slice(2);
if (!binary || !standin) {
  console.error("usage: conversation.mjs KESTRUN_BINARY BREL_STANDIN [ARTIFACT_DIR]");
  process.exit(2);
}
const artifacts = resolve(artifactArg ?? "test-artifacts");

// The rows as the pane shows them: kind, tool status and text.
const ROWS_SCRIPT = `
  return Array.from(document.querySelectorAll(".rows [data-row-kind]")).map((el) =>
    [el.dataset.rowKind, el.dataset.status || "", (el.querySelector(".md, .bubble, .tool-name, .notice strong") || el).textContent.trim()].join("|"));`;

async function main() {
  const root = mkdtempSync(join(tmpdir(), "kestrun-e2e-"));
  const home = join(root, "home");
  // The engines start in the home folder; a conversation there needs no "/move",
  // which the stand-in agent does not know.
  const project = home;
  mkdirSync(home, { recursive: true });
  mkdirSync(project, { recursive: true });
  mkdirSync(artifacts, { recursive: true });
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    KESTRUN_STATE_DIR: join(root, "state"),
    KESTRUN_BREL_PATH: resolve(standin),
    BREL_STANDIN_DELAY_MS: "20",
    NO_AT_BRIDGE: "1",
  };
  const { d, server } = await startDriver(binary, env);
  try {

    // First run: a new conversation in a chosen folder.
    await d.start(["--automation"]);
    await d.waitFor("[data-action=open-folder]", "the sidebar");
    await d.exec("window.__kestrunTestFolder = arguments[0];", project);
    await d.click("[data-action=open-folder]");
    const started = await d.waitScript(
      `const s = document.querySelector(".pane")?.dataset.status; return s === "idle" || s === "error" || s === "exited" ? s : null;`,
      "the engine to start",
    );
    if (started !== "idle") {
      const why = await d.exec(`return document.querySelector(".rows")?.textContent ?? "";`);
      throw new Error(`the engine did not start (${started}): ${why}`);
    }
    await d.type(".composer textarea", "Por favor rode `echo oi` no terminal\uE007");
    await d.waitScript(
      `return Array.from(document.querySelectorAll(".row-assistant .md")).some((e) => e.textContent.includes("Você escreveu"));`,
      "the streamed reply",
    );
    await d.waitFor(".question[data-question=confirm]", "the tool approval");
    const title = await d.exec(`return document.querySelector(".question .question-title").textContent;`);
    if (!title.startsWith("Allow tool: bash")) throw new Error(`unexpected approval title: ${title}`);
    await d.click(".question [data-answer=yes]");
    await d.waitFor(".rows [data-row-kind=tool][data-status=done]", "the tool row to finish");
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle" && !document.querySelector(".streaming");`, "the turn to end");
    const before = await d.exec(ROWS_SCRIPT);
    await d.screenshot(join(artifacts, "conversation.png"));
    process.stdout.write(`rows: ${JSON.stringify(before)}\n`);
    // Let the state document's debounced save land before the program ends.
    await sleep(1200);
    await d.quit();

    // The first instance must be gone, or the second would hand over to it.
    await sleep(1500);

    // Second run: the conversation is in the list and opens with the same rows.
    await d.start(["--automation"]);
    await d.click(".sessions .session");
    const after = await d.waitScript(
      `const rows = (function () { ${ROWS_SCRIPT} })(); return rows.length >= arguments[0] ? rows : null;`,
      "the reopened rows",
      before.length,
    );
    await d.screenshot(join(artifacts, "conversation-reopened.png"));
    if (JSON.stringify(after) !== JSON.stringify(before)) {
      throw new Error(`rows differ after restart:\n${JSON.stringify(before)}\n${JSON.stringify(after)}`);
    }
    process.stdout.write("ok: conversation reopened with the same rows\n");
  } catch (err) {
    if (d.sid) await d.screenshot(join(artifacts, "conversation-failure.png")).catch(() => {});
    throw err;
  } finally {
    await d.quit();
    server.kill("SIGTERM");
    // The web process may still be writing its caches for a moment.
    await sleep(500);
    try {
      rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    } catch (err) {
      console.warn(`could not remove ${root}: ${err.message}`);
    }
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(`FAIL: ${err.message}`);
    process.exit(1);
  },
);
