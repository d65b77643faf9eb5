// End-to-end test of the notification banners: drives both windows of the
// real program (the main window and the always-on-top banner window) through
// WebKitWebDriver.
//
//   node e2e/notify.mjs KESTRUN_BINARY BREL_STANDIN [ARTIFACT_DIR]
//
// Run it inside `xvfb-run -a dbus-run-session`. A turn ends while another tab
// is shown and its banner appears; the banner brings that tab forward; an
// approval is allowed from its banner and the stand-in's tool runs; a reply
// typed in a banner becomes a new message. A screenshot of the banner lands
// in ARTIFACT_DIR.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeTestRoot, openProject, parseArgs, runMain, withApp } from "./harness.mjs";

const { binary, standin, artifacts } = parseArgs("notify.mjs");

async function main() {
  const test = makeTestRoot("kestrun-notify-e2e-", standin, {
    // Slow enough that the test can show another tab before the turn ends.
    BREL_STANDIN_DELAY_MS: "250",
  });
  const project = join(test.root, "projeto");
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, "leia-me.txt"), "projeto\n");
  await withApp(test, { binary, artifacts, failureShot: "notify-failure" }, async ({ d, shot }) => {
    const [mainHandle] = await d.handles();
    await openProject(d, project);
    // A second conversation in the same folder: the first one stops being shown.
    await d.click(".folder-row .icon-btn");
    await d.waitScript(`return document.querySelectorAll(".tab").length === 2 && document.querySelector(".pane")?.dataset.status === "idle";`, "the second tab");

    const showTab = (index) => d.exec(`document.querySelectorAll(".tab .tab-title")[arguments[0]].click();`, index);
    const activeIndex = () => d.exec(`return Array.from(document.querySelectorAll(".tab")).findIndex((t) => t.classList.contains("active"));`);

    // A turn of the first tab ends while the second is shown.
    await showTab(0);
    await d.type(".composer textarea", "Olá do teste\uE007");
    await showTab(1);

    const notifyHandle = await d.until(async () => {
      for (const h of await d.handles()) {
        if (h === mainHandle) continue;
        await d.switchTo(h);
        if (await d.exec(`return location.pathname.endsWith("notify.html");`)) return h;
      }
      await d.switchTo(mainHandle);
      return undefined;
    }, "the banner window");
    await d.waitFor(`.notify-banner[data-kind=done]`, "the banner of the finished turn");
    const title = await d.exec(`return document.querySelector(".notify-banner[data-kind=done] .notify-title").textContent;`);
    if (title !== "Olá do teste") throw new Error(`the banner names "${title}"`);
    await shot("notify-banner");
    process.stdout.write("ok: a finished turn of another tab shows a banner\n");

    // Its body opens the conversation: the first tab comes forward.
    await d.exec(`document.querySelector(".notify-banner[data-kind=done] .notify-body").click();`);
    await d.switchTo(mainHandle);
    await d.until(async () => (await activeIndex()) === 0, "the first tab to come forward");
    process.stdout.write("ok: the banner brings its tab forward\n");

    // An approval allowed from its banner lets the tool run.
    await d.type(".composer textarea", "Por favor rode `echo oi` no terminal\uE007");
    await showTab(1);
    await d.switchTo(notifyHandle);
    await d.waitFor(`.notify-banner[data-kind=permission]`, "the approval's banner");
    await shot("notify-permission");
    await d.exec(`Array.from(document.querySelectorAll(".notify-banner[data-kind=permission] .card-actions button")).find((b) => b.textContent.trim() === "Permitir").click();`);
    // The turn goes on while the second tab is shown, so its end is told in a banner too.
    await d.switchTo(mainHandle);
    await d.waitScript(`return document.querySelectorAll(".tab")[0]?.dataset.status === "idle";`, "the allowed turn to end");

    // A reply typed in the banner of that finished turn becomes a new message.
    await d.switchTo(notifyHandle);
    const replyBanner = `Array.from(document.querySelectorAll(".notify-banner[data-kind=done]")).find((b) => b.querySelector(".notify-field input"))`;
    await d.waitScript(`return !!(${replyBanner});`, "a banner with a reply field");
    await d.exec(`
      const input = (${replyBanner}).querySelector(".notify-field input");
      input.focus();
      input.value = "resposta do banner";
      input.dispatchEvent(new Event("input", { bubbles: true }));
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));`);
    await d.waitScript(`return Array.from(document.querySelectorAll(".notify-status.sent")).some((e) => e.textContent.includes("Enviado ✓"));`, "Enviado ✓");
    await d.switchTo(mainHandle);
    await showTab(0);
    await d.waitFor(".rows [data-row-kind=tool][data-status=done]", "the allowed tool to have run");
    process.stdout.write("ok: Permitir in a banner lets the tool run\n");
    await d.waitScript(`return Array.from(document.querySelectorAll(".rows [data-row-kind=user]")).some((e) => e.textContent.includes("resposta do banner"));`, "the reply as a new message");
    process.stdout.write("ok: a reply from the banner becomes a new message\n");
  });
}

runMain(main);
