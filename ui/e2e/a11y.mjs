// Accessibility of the main views: axe-core run in the real window over the
// empty window, a conversation with an approval waiting and its rows, the
// files pane with a file open, the terminal pane, the canvas, the
// statistics and every settings section, each in the light and the dark
// scheme. Serious and critical findings fail the test; lesser ones are
// printed. Then the keyboard: the settings dialog keeps the focus inside and
// gives it back when it closes, and a focused control shows its ring.
//
//   node e2e/a11y.mjs KESTRUN_BINARY BREL_STANDIN [ARTIFACT_DIR]
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { makeTestRoot, openProject, parseArgs, runMain, withApp } from "./harness.mjs";

const { binary, standin, artifacts } = parseArgs("a11y.mjs");
const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const FAILING = new Set(["serious", "critical"]);

/** Runs axe over the page as it is; the violations, each with its nodes' targets. */
const RUN_AXE = `
  const done = arguments[arguments.length - 1];
  window.axe.run(document, { resultTypes: ["violations"] }).then(
    (r) => done(r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => ({ target: n.target.join(" "), summary: n.failureSummary })) }))),
    (err) => done({ error: String(err) }),
  );`;

async function main() {
  const test = makeTestRoot("kestrun-a11y-e2e-", standin, { SHELL: "/bin/bash", LANG: "pt_BR.UTF-8" });
  const project = join(test.home, "projeto");
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, "notas.txt"), "primeira linha\nsegunda linha\n");
  await withApp(test, { binary, artifacts, failureShot: "a11y-failure" }, async ({ d, shot }) => {
    const failures = [];
    const check = async (view) => {
      for (const scheme of ["light", "dark"]) {
        await d.exec(`document.documentElement.setAttribute("data-scheme", arguments[0]); return true;`, scheme);
        // Colours change with a short transition: measure the settled ones.
        await d.exec("return new Promise((r) => setTimeout(() => requestAnimationFrame(() => r(true)), 600));");
        // The page's script rules keep out an added script: axe comes in as the driver's own script.
        if (!(await d.exec("return !!window.axe;"))) await d.exec(`${AXE_SOURCE}\nreturn !!window.axe;`);
        const found = await d.execAsync(RUN_AXE);
        if (found.error) throw new Error(`axe failed on ${view}: ${found.error}`);
        for (const v of found) {
          const line = `${view} (${scheme}): ${v.impact} ${v.id}: ${v.help}\n${v.nodes.map((n) => `    ${n.target}: ${n.summary?.split("\n").slice(0, 3).join(" ")}`).join("\n")}`;
          if (FAILING.has(v.impact)) failures.push(line);
          else process.stdout.write(`note: ${line}\n`);
        }
        await shot(`a11y-${view}-${scheme}`);
      }
      process.stdout.write(`checked: ${view}\n`);
    };

    await d.waitFor("[data-action=open-folder]", "the sidebar");
    await check("empty-window");

    await openProject(d, project);
    await check("new-conversation");
    await d.type(".composer textarea", "rode `echo oi`\uE007");
    await d.waitFor(".question[data-question=confirm]", "the tool approval");
    await check("approval");
    await d.click(".question [data-answer=yes]");
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle" && !document.querySelector(".streaming");`, "the turn to end");
    await check("conversation");

    // Every stop of Tab in the main view shows where the keyboard is.
    await d.exec(`document.activeElement?.blur?.(); return true;`);
    const ringless = new Set();
    let mainStops = 0;
    for (let i = 0; i < 40; i++) {
      await d.keys("\uE004");
      const at = await d.exec(`
        const el = document.activeElement;
        if (!el || el === document.body) return null;
        const style = getComputedStyle(el);
        // The message box and the editor show the focus on their frame.
        const framed = el.closest(".composer-box") ? getComputedStyle(el.closest(".composer-box")).borderColor : null;
        return { ring: style.outlineStyle !== "none" || !!framed, name: el.getAttribute("aria-label") ?? el.textContent.trim().slice(0, 30) ?? el.tagName };`);
      if (!at) continue;
      mainStops++;
      if (!at.ring) ringless.add(at.name);
    }
    for (const name of ringless) failures.push(`the focused control "${name}" in the main view shows no focus ring`);
    process.stdout.write(`checked: focus rings over ${mainStops} Tab stops of the main view\n`);

    await d.click("[data-action=toggle-files]");
    await d.click(`.tree-row[data-path="${join(project, "notas.txt")}"]`);
    await d.waitFor(".editor .cm-content", "the file in the editor");
    await check("files");
    // The editor's search panel (Ctrl+F), in both schemes as well.
    await d.exec(`document.querySelector(".editor .cm-content").focus(); return true;`);
    await d.keys("\uE009f\uE000");
    await d.waitFor(".editor .cm-search", "the editor's search panel");
    await check("editor-search");
    await d.keys("\uE00C");
    await d.waitScript(`return document.querySelector(".editor .cm-search") ? null : true;`, "the search panel to close");

    // The editor keeps Tab for indenting and says how to leave: Esc, then Tab leaves it.
    const hint = await d.exec(`const id = document.querySelector(".editor .cm-content").getAttribute("aria-describedby"); return id ? document.getElementById(id)?.textContent ?? "" : "";`);
    if (!/Esc, depois Tab/.test(hint)) failures.push(`the editor's description does not tell the way out: ${JSON.stringify(hint)}`);
    await d.exec(`document.querySelector(".editor .cm-content").focus(); return true;`);
    await d.keys("\uE004");
    if (!(await d.exec(`return !!document.activeElement.closest(".cm-editor") && document.querySelector(".editor .cm-line").textContent.startsWith("  ");`)))
      failures.push("Tab in the editor did not indent the line");
    await d.keys("\uE00C");
    await d.keys("\uE004");
    if (await d.exec(`return !!document.activeElement.closest(".cm-editor");`)) failures.push("Esc, then Tab did not leave the editor");
    process.stdout.write("checked: Tab indents in the editor; Esc, then Tab leaves it\n");

    // Leaving the edited file asks in the window's own dialog: the keyboard stays in it and comes back.
    await d.waitFor(".editor[data-dirty]", "the unsaved mark");
    await d.exec(`document.querySelector(".files-doc-head button").focus(); return true;`);
    await d.keys("\uE007");
    await d.waitFor("[data-dialog=discard]", "the question before leaving the file");
    await check("discard-dialog");
    for (let i = 0; i < 4; i++) {
      await d.keys(i % 2 ? "\uE008\uE004" : "\uE004");
      const at = await d.exec(
        `const el = document.activeElement; return { inside: !!el.closest("[data-dialog=discard]"), ring: getComputedStyle(el).outlineStyle !== "none" || getComputedStyle(el).boxShadow !== "none", name: el.textContent.trim() };`,
      );
      if (!at.inside) failures.push(`Tab left the unsaved-edits question for ${at.name}`);
      else if (!at.ring) failures.push(`the focused "${at.name}" in the unsaved-edits question shows no ring`);
    }
    await d.keys("\uE00C");
    await d.waitScript(`return document.querySelector("[data-dialog=discard]") ? null : true;`, "Esc to keep editing");
    if (!(await d.exec(`return document.activeElement === document.querySelector(".files-doc-head button") && !!document.querySelector(".editor[data-dirty]");`)))
      failures.push("Esc on the unsaved-edits question did not keep the edits and give the focus back");
    await d.click(".files-doc-head button");
    await d.click("[data-dialog=discard] [data-answer=discard]");
    await d.waitScript(`return document.querySelector(".files-doc") ? null : true;`, "the file to be left");
    process.stdout.write("checked: the unsaved-edits question keeps the keyboard and gives it back\n");
    await d.click("[data-action=toggle-files]");

    await d.click("[data-action=toggle-terminals]");
    await d.click("[data-action=new-shell]");
    await d.waitFor(".terminals-row[data-status=running] ~ *, .terminal-view .xterm", "the shell");
    await check("terminals");
    await d.click("[data-action=toggle-terminals]");

    await d.click("[data-action=toggle-canvas]");
    await d.waitFor(".canvas[data-state=ready]", "the canvas");
    await check("canvas");
    await d.click("[data-action=toggle-canvas]");

    await d.click("[data-action=open-stats]");
    await d.waitFor(".stats", "the statistics");
    await d.waitScript(`return !document.querySelector(".stats [aria-busy=true], .stats .skeleton");`, "the statistics to load");
    await check("stats");
    await d.click(".tab .tab-title");

    await d.click("[data-action=open-settings]");
    await d.waitFor(".settings-nav [data-section]", "the settings");
    const sections = await d.exec(`return [...document.querySelectorAll(".settings-nav [data-section]")].map((b) => b.dataset.section);`);
    for (const section of sections) {
      await d.click(`.settings-nav [data-section="${section}"]`);
      await d.waitFor(`[data-section-page="${section}"]`, `the ${section} section`);
      await check(`settings-${section}`);
    }

    // The keyboard: Tab goes round inside the settings and never leaves them;
    // each control it reaches shows a ring; Esc gives the focus back.
    await d.keys("\uE00C");
    await d.waitScript(`return !document.querySelector(".settings");`, "the settings to close");
    await d.exec(`document.querySelector(".composer textarea").focus(); return true;`);
    await d.keys("\uE009,");
    await d.waitFor(".settings-nav [data-section]", "the settings again");
    const stops = await d.exec(`return document.querySelectorAll(".settings button:not([disabled]), .settings input, .settings select, .settings [tabindex='0']").length;`);
    const seen = new Set();
    for (let i = 0; i < stops + 3; i++) {
      await d.keys("\uE004");
      const at = await d.exec(`
        const el = document.activeElement;
        const ring = getComputedStyle(el).outlineStyle !== "none" || getComputedStyle(el).boxShadow !== "none";
        return { inside: !!el.closest(".settings"), ring, name: el.dataset.section ?? el.getAttribute("aria-label") ?? el.textContent.trim().slice(0, 30), tag: el.tagName };`);
      if (!at.inside) failures.push(`Tab left the open settings for ${at.tag} ${at.name}`);
      else if (!at.ring && at.tag !== "DIV") failures.push(`the focused ${at.tag} "${at.name}" in the settings shows no focus ring`);
      seen.add(at.name);
    }
    await d.keys("\uE008\uE004");
    if (!(await d.exec(`return !!document.activeElement.closest(".settings");`))) failures.push("Shift+Tab left the open settings");
    await d.keys("\uE00C");
    await d.waitScript(`return !document.querySelector(".settings");`, "the settings to close again");
    if (!(await d.exec(`return document.activeElement === document.querySelector(".composer textarea");`))) failures.push("closing the settings did not give the focus back to the message box");
    process.stdout.write(`checked: the keyboard in the settings (${seen.size} stops)\n`);

    if (failures.length) throw new Error(`axe found ${failures.length} serious or critical problem(s):\n${failures.join("\n")}`);
    process.stdout.write("ok: no serious or critical finding in any main view, in either scheme\n");
  });
}

runMain(main);
