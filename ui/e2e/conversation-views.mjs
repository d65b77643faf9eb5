// End-to-end test of the conversation's side windows: drives the real kestrun
// window through WebKitWebDriver with the stand-in agent.
//
//   node e2e/conversation-views.mjs KESTRUN_BINARY BREL_STANDIN [ARTIFACT_DIR]
//
// Run it inside `xvfb-run -a dbus-run-session`. Roads: a sub-agent shows in
// its panel with its own rows and the file it touched, and is resumed; a side
// question is answered while a turn waits for an approval; the last message
// is edited and sent again; "/" opens the command menu and a picked skill
// runs; a pasted image reaches the agent and shows in the row, and a file
// that is not an image is refused with a message; a reply's code block is
// highlighted and copied by its button. Screenshots land in ARTIFACT_DIR.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { PNG } from "pngjs";
import { makeTestRoot, openProject, parseArgs, runMain, withApp } from "./harness.mjs";

const { binary, standin, artifacts } = parseArgs("conversation-views.mjs");

// A screenshot-like picture: two bands of colour.
function picture(width = 96, height = 60) {
  const png = new PNG({ width, height });
  for (let y = 0; y < png.height; y++)
    for (let x = 0; x < png.width; x++) {
      const i = 4 * (y * png.width + x);
      png.data.set(y < height / 2 ? [40, 90, 200, 255] : [240, 180, 40, 255], i);
    }
  return PNG.sync.write(png).toString("base64");
}
const PNG_BASE64 = picture();
// Taller than the window: its row gets its height only once it has loaded.
const TALL_PNG_BASE64 = picture(400, 2400);
/** How far the conversation is from its end, in pixels. */
const HIDDEN_BELOW = `const r = document.querySelector(".rows"); return Math.round(r.scrollHeight - r.clientHeight - r.scrollTop);`;

const IDLE = `return document.querySelector(".pane")?.dataset.status === "idle" && !document.querySelector(".streaming");`;
const USER_TEXTS = `return Array.from(document.querySelectorAll(".rows .row-user .bubble")).map((e) => e.textContent);`;

function ok(text) {
  process.stdout.write(`ok: ${text}\n`);
}

async function main() {
  const test = makeTestRoot("kestrun-views-e2e-", standin, { BREL_STANDIN_DELAY_MS: "20" });
  const project = join(test.root, "projeto");
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, "leia-me.txt"), "um arquivo do projeto\n");
  await withApp(test, { binary, artifacts, failureShot: "views-failure" }, async ({ d, shot: shotNamed }) => {
    const shot = (name) => shotNamed(`views-${name}`);
    await openProject(d, project);
    await d.waitScript(IDLE, "the engine to start");

    // A sub-agent: its record in the panel, its own rows, the file it touched; then resumed.
    await d.type(".composer textarea", "Use um subagente para olhar a pasta\uE007");
    await d.click(".pane-strip [data-action=subagents]");
    await d.click(".subagent-item[data-status=completed]");
    await d.waitScript(`return Array.from(document.querySelectorAll(".subagent-rows .row-assistant .md")).some((e) => e.textContent.includes("Encontrei"));`, "the sub-agent's own reply in its rows");
    const kinds = await d.exec(`return Array.from(document.querySelectorAll(".subagent-rows [data-row-kind]")).map((e) => e.dataset.rowKind);`);
    if (!kinds.includes("user") || !kinds.includes("tool")) throw new Error(`the sub-agent's rows lack its prompt or tool calls: ${JSON.stringify(kinds)}`);
    const files = await d.exec(`return Array.from(document.querySelectorAll(".subagent-files li")).map((e) => e.textContent);`);
    if (!files.includes("leia-me.txt")) throw new Error(`the touched file is not listed: ${JSON.stringify(files)}`);
    // The sub-agent's own messages stay in its rows, never in the conversation's.
    const parentUsers = await d.exec(USER_TEXTS);
    if (JSON.stringify(parentUsers) !== JSON.stringify(["Use um subagente para olhar a pasta"])) {
      throw new Error(`the sub-agent's rows leaked into the conversation: ${JSON.stringify(parentUsers)}`);
    }
    await d.waitScript(IDLE, "the turn with the sub-agent to end");
    await shot("subagent");
    await d.type(".subagent-compose input", "mais detalhes\uE007");
    await d.waitScript(
      `return Array.from(document.querySelectorAll(".subagent-rows .row-assistant .md")).some((e) => e.textContent.includes("Retomei: mais detalhes"));`,
      "the resumed sub-agent's reply",
    );
    await shot("subagent-resumed");
    await d.click(".subagent-panel .side-panel-head .icon-btn");
    ok("a sub-agent shows in its panel with its rows and files, and resumes");

    // A side question while a turn waits for an approval.
    await d.type(".composer textarea", "Rode `ls` no bash\uE007");
    await d.waitFor(".question[data-question=confirm]", "the approval that holds the turn");
    await d.click(".composer [data-action=side-question]");
    await d.type(".side-question input", "Qual é o arquivo?\uE007");
    await d.waitScript(
      `return Array.from(document.querySelectorAll(".side-record .md")).some((e) => e.textContent.includes("Resposta lateral do agente de teste: Qual é o arquivo?"));`,
      "the side answer",
    );
    const still = await d.exec(`return document.querySelector(".pane")?.dataset.status === "running" && !!document.querySelector(".question[data-question=confirm]");`);
    if (!still) throw new Error("the side question disturbed the running turn");
    await shot("side-question");
    await d.click(".side-question .side-panel-head .icon-btn");
    await d.click(".question [data-answer=yes]");
    await d.waitScript(IDLE, "the bash turn to end");
    ok("a side question is answered while a turn runs");

    // Editing the last message: Up in the empty composer brings it back; the edit replaces it.
    await d.type(".composer textarea", "\uE013");
    await d.waitScript(`return document.querySelector(".composer textarea").value === "Rode \`ls\` no bash";`, "the last message in the composer");
    await d.waitFor(".composer-editing", "the editing mark");
    // Select all (Control is released before the new text: one call would type it with Control held).
    await d.type(".composer textarea", "\uE009a\uE000");
    await d.type(".composer textarea", "Diga oi ao mundo\uE007");
    await d.waitScript(`return Array.from(document.querySelectorAll(".rows .row-assistant .md")).some((e) => e.textContent.includes("Diga oi ao mundo"));`, "the reply to the edited message");
    await d.waitScript(IDLE, "the edited turn to end");
    const users = await d.exec(USER_TEXTS);
    if (JSON.stringify(users) !== JSON.stringify(["Use um subagente para olhar a pasta", "Diga oi ao mundo"])) {
      throw new Error(`the edit did not replace the last message: ${JSON.stringify(users)}`);
    }
    await shot("edited");
    ok("the last message is edited and sent again");

    // The "/" menu: the built-in commands are left out, a skill is picked and runs.
    await d.type(".composer textarea", "/");
    await d.waitFor(".command-menu [data-command='skill:revisar-pr']", "the skill in the menu");
    if (await d.exec(`return !!document.querySelector(".command-menu [data-command=compact]");`)) throw new Error("a built-in command is in the menu");
    await d.type(".composer textarea", "rev");
    await d.waitScript(`return document.querySelector(".command-menu .command-item.selected")?.dataset.command === "skill:revisar-pr";`, "the filtered menu");
    await shot("command-menu");
    await d.type(".composer textarea", "\uE007");
    await d.waitScript(`return document.querySelector(".composer textarea").value === "/skill:revisar-pr ";`, "the picked command in the composer");
    await d.type(".composer textarea", "\uE007");
    await d.waitScript(`return Array.from(document.querySelectorAll(".rows .row-assistant .md")).some((e) => e.textContent.includes("/skill:revisar-pr"));`, "the picked skill to run");
    await d.waitScript(IDLE, "the skill's turn to end");
    ok('"/" opens the menu and a picked command runs');

    // A pasted image: a thumbnail, then the agent gets it and the row shows it; a text file is refused.
    const paste = `
      const [name, type, b64] = arguments;
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], name, { type }));
      const ta = document.querySelector(".composer textarea");
      ta.focus();
      ta.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
      return true;`;
    await d.exec(paste, "notas.txt", "text/plain", btoa("texto"));
    const refusal = await d.waitScript(`return document.querySelector("[data-refused-image]")?.textContent;`, "the refusal of a text file");
    if (!refusal.includes("notas.txt")) throw new Error(`unexpected refusal: ${refusal}`);
    await d.exec(paste, "tela.png", "image/png", PNG_BASE64);
    await d.waitFor(".composer [data-attached-image]", "the thumbnail");
    await shot("image-attached");
    await d.type(".composer textarea", "Veja esta imagem\uE007");
    await d.waitScript(`return Array.from(document.querySelectorAll(".rows .row-assistant .md")).some((e) => e.textContent.includes("Recebi 1 imagem(ns)"));`, "the agent to receive the image");
    await d.waitFor(".rows .row-user .row-image", "the image in the user's row");
    const src = await d.exec(`return Array.from(document.querySelectorAll(".rows .row-user .row-image")).at(-1).getAttribute("src");`);
    if (src !== `data:image/png;base64,${PNG_BASE64}`) throw new Error(`the row shows another image: ${src.slice(0, 80)}`);
    if (await d.exec(`return document.querySelectorAll(".composer [data-attached-image]").length;`)) throw new Error("the thumbnail stayed after sending");
    await d.waitScript(IDLE, "the image turn to end");
    await shot("image-row");
    ok("a pasted image reaches the agent and shows in the row; a text file is refused");

    // The conversation follows its end through a turn with a tall image and the turn after it.
    for (let i = 0; i < 4; i++) {
      await d.type(".composer textarea", `Mensagem de texto número ${i + 1} para encher a conversa\uE007`);
      await d.waitScript(IDLE, "a text turn to end");
    }
    await d.exec(paste, "alta.png", "image/png", TALL_PNG_BASE64);
    await d.waitFor(".composer [data-attached-image]", "the tall image's thumbnail");
    await d.type(".composer textarea", "Veja esta imagem alta\uE007");
    await d.waitScript(IDLE, "the tall image's turn to end");
    // A list that stopped following may never bring the image into view to load it: the distance below tells.
    await d
      .waitScript(`const img = Array.from(document.querySelectorAll(".rows .row-user .row-image")).at(-1); return img?.complete && img.naturalHeight === 2400 ? true : null;`, "the tall image to load")
      .catch(() => {});
    await d.exec("return new Promise((r) => setTimeout(() => requestAnimationFrame(() => r(true)), 500));");
    const afterImage = await d.exec(HIDDEN_BELOW);
    await shot("image-follow");
    await d.type(".composer textarea", "E agora uma mensagem só de texto\uE007");
    await d.waitScript(IDLE, "the turn after the image to end");
    await d.exec("return new Promise((r) => setTimeout(() => requestAnimationFrame(() => r(true)), 500));");
    const afterNext = await d.exec(HIDDEN_BELOW);
    if (afterImage > 2 || afterNext > 2) throw new Error(`the conversation stopped following its end: ${afterImage} px hidden after the image turn, ${afterNext} px after the next`);
    ok("the conversation keeps to its end through a tall image's turn and the next");

    // A code block in a reply (the stand-in repeats the message): highlighted with the editor's parsers, copied by its button.
    await d.exec(
      `const ta = document.querySelector(".composer textarea");
       Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(ta, arguments[0]);
       ta.dispatchEvent(new Event("input", { bubbles: true }));
       ta.focus();
       return true;`,
      "Um bloco:\n```ts\nconst total: number = 42; // soma\n```\nfim",
    );
    await d.type(".composer textarea", "\uE007");
    const code = await d.waitScript(
      `const code = Array.from(document.querySelectorAll(".rows .row-assistant .md pre[data-lang=ts] code")).at(-1);
       const keyword = code?.querySelector(".syntax-keyword");
       if (!keyword) return null;
       return { keyword: keyword.textContent, number: code.querySelector(".syntax-number")?.textContent, comment: code.querySelector(".syntax-comment")?.textContent,
                colours: [getComputedStyle(keyword).color, getComputedStyle(code).color] };`,
      "the highlighted code block",
    );
    if (code.keyword !== "const" || code.number !== "42" || code.comment !== "// soma" || code.colours[0] === code.colours[1])
      throw new Error(`the code block is not highlighted as expected: ${JSON.stringify(code)}`);
    await d.exec(`Array.from(document.querySelectorAll(".rows .row-assistant .md pre[data-lang=ts]")).at(-1).scrollIntoView({ block: "center" }); return true;`);
    await d.click(".rows .row-assistant .md pre[data-lang=ts] [data-action=copy-code]");
    const copied = await d.waitScript(
      `const b = Array.from(document.querySelectorAll(".rows .row-assistant .md pre[data-lang=ts] [data-action=copy-code]")).at(-1); return b && b.textContent !== "Copiar" ? b.textContent : null;`,
      "the copy button's answer",
    );
    if (copied !== "Copiado") throw new Error(`copying the code block answered ${copied}`);
    await shot("code-block");
    ok("a reply's code block is highlighted and copied");
  });
}

runMain(main);
