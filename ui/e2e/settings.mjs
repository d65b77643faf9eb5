// End-to-end test of the settings window: the real kestrun window driven by
// WebKitWebDriver, talking to the agent stand-in.
//
//   node e2e/settings.mjs KESTRUN_BINARY BREL_STANDIN [ARTIFACT_DIR]
//
// Run it inside `xvfb-run -a dbus-run-session`. The settings open from the
// title bar and with Ctrl+, and close with Esc; the scheme switch changes the
// page; a tool approval the stand-in remembered is listed and then cleared
// (the running conversation is told); the tools page shows the four tools;
// a failed update check shows the native side's text.
// Screenshots of the sections land in ARTIFACT_DIR.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeTestRoot, openProject, parseArgs, runMain, withApp } from "./harness.mjs";

const { binary, standin, artifacts } = parseArgs("settings.mjs");

function fail(message) {
  throw new Error(message);
}

const key = (k, extra = "") => `document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "${k}", bubbles: true${extra} }));`;

async function main() {
  const test = makeTestRoot("kestrun-settings-e2e-", standin);
  const project = join(test.root, "projeto");
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, "leia-me.txt"), "projeto de teste\n");
  await withApp(test, { binary, artifacts, failureShot: "settings-failure" }, async ({ d, shot }) => {
    const open = async (section) => {
      await d.click(`.settings-nav [data-section=${section}]`);
      await d.waitFor(`.settings-page[data-section-page=${section}]`, `the ${section} section`);
    };

    // A conversation whose bash call is approved with the choice to remember
    // it: the stand-in keeps the grant.
    await openProject(d, project);
    await d.type(".composer textarea", "Por favor rode `echo lembrado` no terminal e lembre a aprovação\uE007");
    await d.waitFor(".question[data-question=select]", "the tool approval");
    await d.exec(`Array.from(document.querySelectorAll(".question .question-options button")).find((b) => b.textContent.trim() === "Permitir e lembrar").click();`);
    await d.waitFor(".rows [data-row-kind=tool][data-status=done]", "the approved call to finish");
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle" && !document.querySelector(".streaming");`, "the turn to end");

    // Opened from the title bar; the scheme switch changes the page.
    await d.click("[data-action=open-settings]");
    await d.waitFor(".settings .settings-page[data-section-page=appearance]", "the settings window");
    const look = `return { scheme: document.documentElement.dataset.scheme, background: getComputedStyle(document.querySelector(".window")).backgroundColor };`;
    await d.click("[data-choice=scheme] [data-value=light]");
    const light = await d.waitScript(`const l = (() => { ${look} })(); return l.scheme === "light" ? l : null;`, "the light scheme");
    await shot("settings-appearance-light");
    await d.click("[data-choice=scheme] [data-value=dark]");
    const dark = await d.waitScript(`const l = (() => { ${look} })(); return l.scheme === "dark" ? l : null;`, "the dark scheme");
    if (dark.background === light.background) fail(`the scheme switch left the page's colour at ${dark.background}`);
    await shot("settings-appearance-dark");
    process.stdout.write(`ok: scheme light ${light.background} -> dark ${dark.background}\n`);
    await d.click("[data-choice=scheme] [data-value=light]");

    // A zoom step applies to the page at once; the reset brings it back.
    await d.click("[data-action=zoom-in]");
    await d.waitScript(`return document.documentElement.style.zoom === "1.1" && document.querySelector(".zoom-value").textContent === "110%" ? true : null;`, "the page zoom at 110%");
    // (Under page zoom the driver's click lands off target: the button is pressed from the page.)
    await d.exec(`document.querySelector("[data-action=zoom-reset]").click();`);
    await d.waitScript(`return document.documentElement.style.zoom === "" ? true : null;`, "the page zoom back at 100%");
    process.stdout.write("ok: zoom steps apply to the page\n");

    // The remembered approval is listed, then cleared.
    await open("approvals");
    const listed = await d.waitScript(
      `const rows = Array.from(document.querySelectorAll("[data-list=approvals] [data-grant]"));
       return rows.length ? rows.map((r) => r.querySelector(".list-row-title").textContent) : null;`,
      "the remembered approval",
    );
    if (listed.length !== 1 || listed[0] !== "echo lembrado") fail(`unexpected approvals: ${JSON.stringify(listed)}`);
    await shot("settings-approvals");
    await d.click("[data-action=forget-all-grants]");
    const notice = await d.waitScript(
      `const list = document.querySelector("[data-list=approvals]");
       return list && !list.querySelector("[data-grant]") && list.querySelector(".empty-state") ? list.querySelector(".settings-notice")?.textContent ?? "" : null;`,
      "the approvals to be cleared",
    );
    if (!notice.includes("1 conversa aberta foi avisada")) fail(`the running conversation was not told: ${notice}`);
    process.stdout.write(`ok: approval listed and cleared (${notice})\n`);

    // Leave and come back: the list is read again from the agent's store.
    await open("tools");
    const tools = await d.waitScript(
      `const rows = Array.from(document.querySelectorAll("[data-list=tools] [data-tool]"));
       return rows.length === 4 ? rows.map((r) => r.dataset.tool) : null;`,
      "the four tools",
    );
    process.stdout.write(`ok: tools ${tools.join(", ")}\n`);
    await shot("settings-tools");
    await open("approvals");
    await d.waitScript(
      `const l = document.querySelector("[data-list=approvals]"); return l && l.getAttribute("aria-busy") !== "true" && l.querySelector(".empty-state") ? true : null;`,
      "the empty approvals list",
    );

    // A check against an endpoint that does not answer: the failure as the native side words it.
    await open("updates");
    await d.click("[data-action=update-check]");
    const updateError = await d.waitScript(
      `const p = document.querySelector("[data-update-phase=error]"); return p ? p.querySelector(".settings-error")?.textContent ?? "" : null;`,
      "the failed update check",
    );
    if (!updateError.startsWith("Não foi possível")) fail(`unexpected update failure: ${updateError}`);
    await d.waitFor("[data-action=update-check]:not([disabled])", "the check button back");
    process.stdout.write(`ok: update check failed with "${updateError}"\n`);

    for (const section of ["updates", "diagnostics", "notifications", "mcp"]) {
      await open(section);
      await shot(`settings-${section}`);
    }

    // Esc closes; Ctrl+, opens again.
    await d.exec(key("Escape"));
    await d.waitScript(`return document.querySelector(".settings") ? null : true;`, "Esc to close the settings");
    await d.exec(key(",", ", ctrlKey: true"));
    await d.waitFor(".settings", "Ctrl+, to open the settings");
    await d.exec(key("Escape"));
    await d.waitScript(`return document.querySelector(".settings") ? null : true;`, "Esc to close the settings again");
    process.stdout.write("ok: Esc closes, Ctrl+, opens\n");
  });
}

runMain(async () => {
  await main();
  process.stdout.write("settings e2e: ok\n");
});
