// End-to-end test of the first-run wizard: a HOME that holds the terminal
// agent's own folder (two conversations, an MCP server and an instructions
// file) starts the program with the wizard instead of the main view; the
// two conversations are imported and then listed in the main view as the
// app's own, and setup is marked done.
//
//   node e2e/wizard.mjs KESTRUN_BINARY BREL_STANDIN [ARTIFACT_DIR]
//
// Run it inside `xvfb-run -a dbus-run-session`. Screenshots land in ARTIFACT_DIR.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeTestRoot, parseArgs, runMain, withApp } from "./harness.mjs";

const { binary, standin, artifacts } = parseArgs("wizard.mjs");

function writeSession(file, id, title, cwd, prompt) {
  mkdirSync(join(file, ".."), { recursive: true });
  const lines = [
    { type: "session", id, cwd, title, timestamp: "2026-11-02T10:00:00.000Z" },
    { type: "message", id: `${id}-u`, timestamp: "2026-11-02T10:00:01.000Z", message: { role: "user", content: prompt } },
    { type: "message", id: `${id}-a`, timestamp: "2026-11-02T10:00:02.000Z", message: { role: "assistant", content: [{ type: "text", text: "Feito." }] } },
  ];
  writeFileSync(file, lines.map((l) => JSON.stringify(l)).join("\n") + "\n");
}

async function main() {
  const test = makeTestRoot("kestrun-e2e-wizard-", standin);
  const { root, home, env } = test;
  const project = join(root, "projeto");
  mkdirSync(project, { recursive: true });
  // The terminal agent's own folder, as the import scan reads it.
  const agent = join(home, ".brel", "agent");
  const folder = join(agent, "sessions", "--projeto--");
  writeSession(join(folder, "2026-11-02T10-00-00-000Z_aaaa.jsonl"), "aaaa-1111", "Revisar o parser", project, "Revise o parser");
  writeSession(join(folder, "2026-11-02T11-00-00-000Z_bbbb.jsonl"), "bbbb-2222", "Escrever os testes", project, "Escreva os testes");
  writeFileSync(join(agent, "AGENTS.md"), "# Regras da casa\n");
  writeFileSync(join(agent, "mcp.json"), JSON.stringify({ mcpServers: { docs: { command: "npx", args: ["-y", "docs-server"] } } }));
  const appSessions = join(home, ".kestrun", "agent", "sessions");
  delete env.NOX_CONFIG_DIR;
  delete env.KESTRUN_CONFIG_DIR;
  delete env.KESTRUN_AGENT_DIR;
  await withApp(test, { binary, artifacts, failureShot: "wizard-failure" }, async ({ d, shot }) => {
    await d.waitFor(".wizard[data-step=choose]", "the wizard's lists");
    if (await d.exec(`return document.querySelector(".sidebar") !== null;`)) throw new Error("the main view shows beside the wizard");
    const rows = await d.exec(`return Array.from(document.querySelectorAll("[data-list=chats] .wizard-row .list-row-title")).map((e) => e.textContent);`);
    if (rows.length !== 2 || !rows.includes("Revisar o parser") || !rows.includes("Escrever os testes")) throw new Error(`the wizard lists ${JSON.stringify(rows)}`);
    const others = await d.exec(`return ["mcps", "files"].map((k) => document.querySelectorAll("[data-list=" + k + "] .wizard-row").length);`);
    if (others[0] !== 1 || others[1] < 1) throw new Error(`MCP and file lists hold ${JSON.stringify(others)}`);
    await shot("wizard");

    // Only the conversations: the other lists are cleared with their select-all.
    // (Clicked from the page: the bar of actions may cover a box below the fold.)
    await d.exec(`document.querySelector("[data-list=mcps] [data-action=select-all]").click();`);
    await d.exec(`document.querySelector("[data-list=files] [data-action=select-all]").click();`);
    const label = await d.waitScript(`const b = document.querySelector("[data-action=import]"); return b && b.textContent.includes("2") ? b.textContent : null;`, "two entries chosen");
    process.stdout.write(`import button: ${label}\n`);
    await d.click("[data-action=import]");
    await d.waitFor(".wizard[data-step=result]", "the import's result");
    const summary = await d.exec(`return document.querySelector("[data-summary]").textContent;`);
    if (!summary.includes("2 conversas")) throw new Error(`unexpected summary: ${summary}`);
    if (await d.exec(`return document.querySelectorAll(".wizard-failure").length;`)) throw new Error("the import reported failures");
    await shot("wizard-result");
    await d.click("[data-action=finish]");

    // The main view lists both conversations from the app's own folder.
    const listed = await d.waitScript(
      `const paths = Array.from(document.querySelectorAll(".sessions button.session[data-session]")).map((e) => e.dataset.session).filter((p) => p.startsWith(arguments[0]));
       return paths.length >= 2 ? paths : null;`,
      "the imported conversations in the list",
      appSessions,
    );
    if (listed.length !== 2) throw new Error(`listed from the app: ${JSON.stringify(listed)}`);
    const setupFile = join(home, ".kestrun", "setup.json");
    if (!existsSync(setupFile)) throw new Error("setup.json was not written");
    const stored = JSON.parse(readFileSync(setupFile, "utf8"));
    if (stored.summary !== summary.trim()) throw new Error(`setup.json holds the summary ${JSON.stringify(stored.summary)}`);
    // What was left unchosen stayed behind.
    for (const left of [join(home, ".kestrun", "agent", "mcp.json"), join(home, ".kestrun", "agent", "AGENTS.md")]) {
      if (existsSync(left)) throw new Error(`${left} was imported though it was not chosen`);
    }
    await shot("wizard-done");
    process.stdout.write(`ok: two conversations imported and listed (${summary.trim()})\n`);
  });
}

runMain(main);
