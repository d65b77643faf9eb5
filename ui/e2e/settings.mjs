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
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startDriver } from "./webdriver.mjs";

const [binary, standin, artifactArg] = process.argv.slice(2);
if (!binary || !standin) {
  console.error("usage: settings.mjs KESTRUN_BINARY BREL_STANDIN [ARTIFACT_DIR]");
  process.exit(2);
}
const artifacts = resolve(artifactArg ?? "test-artifacts");

function fail(message) {
  throw new Error(message);
}

const key = (k, extra = "") => `document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "${k}", bubbles: true${extra} }));`;

async function main() {
  const root = mkdtempSync(join(tmpdir(), "kestrun-settings-e2e-"));
  const home = join(root, "home");
  const project = join(root, "projeto");
  mkdirSync(home, { recursive: true });
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, "leia-me.txt"), "projeto de teste\n");
  mkdirSync(artifacts, { recursive: true });
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    KESTRUN_STATE_DIR: join(root, "state"),
    KESTRUN_BREL_PATH: resolve(standin),
    NO_AT_BRIDGE: "1",
  };
  const { d, server } = await startDriver(resolve(binary), env);
  const open = async (section) => {
    await d.click(`.settings-nav [data-section=${section}]`);
    await d.waitFor(`.settings-page[data-section-page=${section}]`, `the ${section} section`);
  };
  try {
    await d.start(["--automation"]);

    // A conversation whose bash call is approved: the stand-in remembers the grant.
    await d.waitFor("[data-action=open-folder]", "the sidebar");
    await d.exec("window.__kestrunTestFolder = arguments[0];", project);
    await d.click("[data-action=open-folder]");
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle";`, "the engine to start");
    await d.type(".composer textarea", "Por favor rode `echo lembrado` no terminal\uE007");
    await d.waitFor(".question[data-question=confirm]", "the tool approval");
    await d.click(".question [data-answer=yes]");
    await d.waitFor(".rows [data-row-kind=tool][data-status=done]", "the approved call to finish");
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle" && !document.querySelector(".streaming");`, "the turn to end");

    // Opened from the title bar; the scheme switch changes the page.
    await d.click("[data-action=open-settings]");
    await d.waitFor(".settings .settings-page[data-section-page=appearance]", "the settings window");
    const look = `return { scheme: document.documentElement.dataset.scheme, background: getComputedStyle(document.querySelector(".window")).backgroundColor };`;
    await d.click("[data-choice=scheme] [data-value=light]");
    const light = await d.waitScript(`const l = (() => { ${look} })(); return l.scheme === "light" ? l : null;`, "the light scheme");
    await d.screenshot(join(artifacts, "settings-appearance-light.png"));
    await d.click("[data-choice=scheme] [data-value=dark]");
    const dark = await d.waitScript(`const l = (() => { ${look} })(); return l.scheme === "dark" ? l : null;`, "the dark scheme");
    if (dark.background === light.background) fail(`the scheme switch left the page's colour at ${dark.background}`);
    await d.screenshot(join(artifacts, "settings-appearance-dark.png"));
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
    await d.screenshot(join(artifacts, "settings-approvals.png"));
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
    await d.screenshot(join(artifacts, "settings-tools.png"));
    await open("approvals");
    await d.waitScript(`const l = document.querySelector("[data-list=approvals]"); return l && l.getAttribute("aria-busy") !== "true" && l.querySelector(".empty-state") ? true : null;`, "the empty approvals list");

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
      await d.screenshot(join(artifacts, `settings-${section}.png`));
    }

    // Esc closes; Ctrl+, opens again.
    await d.exec(key("Escape"));
    await d.waitScript(`return document.querySelector(".settings") ? null : true;`, "Esc to close the settings");
    await d.exec(key(",", ", ctrlKey: true"));
    await d.waitFor(".settings", "Ctrl+, to open the settings");
    await d.exec(key("Escape"));
    await d.waitScript(`return document.querySelector(".settings") ? null : true;`, "Esc to close the settings again");
    process.stdout.write("ok: Esc closes, Ctrl+, opens\n");
  } finally {
    await d.quit();
    server.kill("SIGTERM");
    rmSync(root, { recursive: true, force: true });
  }
}

main().then(
  () => process.stdout.write("settings e2e: ok\n"),
  (err) => {
    console.error(err);
    process.exit(1);
  },
);
