// End-to-end check of the main window's layout at its smallest size,
// 1100×700, and the common laptop sizes, 1280×800 and 1440×900: with two
// conversation tabs and every pane open (files with a file in the editor,
// terminals, canvas, statistics, and the statistics with no tab open) no
// control's box lies over another's, and the point at each control's centre
// belongs to that control; the files pane's two tabs show whole. Then the
// opened file leaves the terminal pane room to work. The conversations'
// names, cut from long first messages, end at a word's end with "…".
//
//   node e2e/layout.mjs KESTRUN_BINARY BREL_STANDIN [ARTIFACT_DIR]
//
// Run it inside `xvfb-run -a dbus-run-session`. Screenshots land in ARTIFACT_DIR.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeTestRoot, openProject, parseArgs, runMain, withApp } from "./harness.mjs";

const { binary, standin, artifacts } = parseArgs("layout.mjs");

/** The statistics shown with their figures, not the loading note: their layout is what counts. */
const STATS_LOADED = `return document.querySelector(".stats") && !document.querySelector(".stats-loading") ? true : null;`;
const IDLE = `return document.querySelector(".pane")?.dataset.status === "idle" && !document.querySelector(".streaming");`;

/**
 * The controls one can click, each with the part of its box in view (cut by
 * the window and the scrolling boxes around it); then every pair of such
 * boxes that overlap and every control whose centre point answers another.
 */
const CLASH = `
  const CONTROL = "button, a[href], input:not([type=hidden]), select, textarea, [role=button], [role=tab], [tabindex='0']";
  const seen = (el) => {
    let r = el.getBoundingClientRect();
    let box = { l: Math.max(0, r.left), t: Math.max(0, r.top), r: Math.min(innerWidth, r.right), b: Math.min(innerHeight, r.bottom) };
    for (let p = el.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX === "visible" && s.overflowY === "visible") continue;
      const q = p.getBoundingClientRect();
      box = { l: Math.max(box.l, q.left), t: Math.max(box.t, q.top), r: Math.min(box.r, q.right), b: Math.min(box.b, q.bottom) };
    }
    return box.r - box.l >= 2 && box.b - box.t >= 2 ? box : null;
  };
  const controls = [...document.querySelectorAll(CONTROL)]
    .filter((el) => !el.closest(".xterm-helper-textarea, .xterm-accessibility, .sr-only, [aria-hidden=true]") && !el.classList.contains("xterm-helper-textarea"))
    .filter((el) => getComputedStyle(el).visibility !== "hidden" && !el.querySelector(CONTROL))
    .map((el) => ({ el, box: seen(el) }))
    .filter((c) => c.box);
  const name = (el) => (el.getAttribute("aria-label") || el.dataset.action || el.title || el.textContent.trim().slice(0, 24) || el.className || el.tagName) + " <" + el.tagName.toLowerCase() + ">";
  const clashes = [];
  for (let i = 0; i < controls.length; i++)
    for (let j = i + 1; j < controls.length; j++) {
      const a = controls[i].box, b = controls[j].box;
      const w = Math.min(a.r, b.r) - Math.max(a.l, b.l), h = Math.min(a.b, b.b) - Math.max(a.t, b.t);
      if (w > 1 && h > 1) clashes.push("overlap: " + name(controls[i].el) + " and " + name(controls[j].el));
    }
  for (const { el, box } of controls) {
    const hit = document.elementFromPoint((box.l + box.r) / 2, (box.t + box.b) / 2);
    if (!hit || !(el === hit || el.contains(hit))) clashes.push("the centre of " + name(el) + " answers " + (hit ? name(hit) : "nothing"));
  }
  return { count: controls.length, clashes };`;

/** The files pane's tabs: each whole inside its strip and the window, its centre answering it, the strip not scrolling. */
const FILE_TABS = `
  const strip = document.querySelector(".files-tabs");
  const s = strip.getBoundingClientRect();
  const faults = [];
  if (strip.scrollWidth > strip.clientWidth + 1) faults.push("the files pane's tab strip scrolls (" + strip.scrollWidth + " > " + strip.clientWidth + ")");
  for (const tab of strip.querySelectorAll("[role=tab]")) {
    const r = tab.getBoundingClientRect();
    const name = tab.textContent.trim();
    if (r.left < s.left - 0.5 || r.right > s.right + 0.5 || r.right > innerWidth || r.bottom > s.bottom + 0.5) faults.push("the files tab " + name + " is cut off");
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !(hit === tab || tab.contains(hit))) faults.push("the centre of the files tab " + name + " answers " + (hit ? hit.className || hit.tagName : "nothing"));
  }
  return faults;`;

/** A name cut from `message`: the message itself, or a start of it ending at a word's end, then "…". */
function cutWell(name, message) {
  if (name === message) return true;
  if (!name.endsWith("…")) return false;
  const start = name.slice(0, -1);
  return start.length > 0 && message.startsWith(start) && /\s/.test(message[start.length] ?? "") && !/\s$/.test(start);
}

async function main() {
  const test = makeTestRoot("kestrun-layout-e2e-", standin, { SHELL: "/bin/bash" });
  const project = join(test.home, "projeto-do-layout");
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, "notas.txt"), "primeira linha\nsegunda linha\n");
  await withApp(test, { binary, artifacts, failureShot: "layout-failure" }, async ({ d, shot }) => {
    const failures = [];
    const check = async (what) => {
      await d.exec("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));");
      const found = await d.exec(CLASH);
      for (const c of found.clashes) {
        failures.push(`${what}: ${c}`);
        process.stdout.write(`  ${c}\n`);
      }
      process.stdout.write(`checked: ${what} (${found.count} controls, ${found.clashes.length} clashes)\n`);
    };
    const send = async (text) => {
      await d.type(".composer textarea", `${text}\uE007`);
      await d.waitScript(IDLE, "the turn to end");
    };

    const messages = ["Explique com calma como está organizada a pasta deste projeto", "Agora resuma o que mudou desde a última versão publicada"];
    await openProject(d, project);
    await send(messages[0]);
    await d.keys("\uE009t");
    await d.waitScript(`return document.querySelectorAll(".main .tabs[role=group] > .tab").length === 2 ? true : null;`, "the second tab");
    await d.waitScript(IDLE, "the second conversation's agent");
    await send(messages[1]);

    // Both long first messages give names: the tabs' and the conversation list's.
    await d.waitScript(`return document.querySelectorAll(".sidebar .session-title").length >= 2 ? true : null;`, "both conversations listed");
    const names = await d.exec(`return [...document.querySelectorAll(".main .tabs[role=group] .tab-label, .sidebar .session-title")].map((e) => e.textContent);`);
    for (const name of names) {
      if (!messages.some((m) => cutWell(name, m))) failures.push(`the name "${name}" is not its first message cut at a word's end with "…"`);
    }
    process.stdout.write(`checked: the names ${JSON.stringify(names)}\n`);

    for (const [width, height] of [
      [1100, 700],
      [1280, 800],
      [1440, 900],
    ]) {
      await d.req("POST", d.s("/window/rect"), { width, height });
      await d.waitScript(`return Math.abs(innerWidth - arguments[0]) < 40 && Math.abs(innerHeight - arguments[1]) < 80 ? true : null;`, `the window at ${width}×${height}`, width, height);
      const size = `${width}x${height}`;

      // Files pane with a file in the editor, and the terminals.
      if (!(await d.exec(`return !!document.querySelector(".files-doc");`))) {
        if (!(await d.exec(`return document.querySelector("[data-action=toggle-files]").getAttribute("aria-pressed") === "true";`))) await d.click("[data-action=toggle-files]");
        await d.click(`.tree-row[data-path="${join(project, "notas.txt")}"]`);
        await d.waitFor(".editor .cm-content", "the file in the editor");
      }
      if (!(await d.exec(`return !!document.querySelector(".terminals-pane");`))) {
        await d.click("[data-action=toggle-terminals]");
        if (!(await d.exec(`return !!document.querySelector(".terminals-row");`))) await d.click("[data-action=new-shell]");
        await d.waitFor(".terminal-view .xterm", "the shell");
      }
      await check(`${size} conversation, editor and terminals`);
      for (const fault of await d.exec(FILE_TABS)) {
        failures.push(`${size}: ${fault}`);
        process.stdout.write(`  ${fault}\n`);
      }
      const term = await d.exec(`const r = document.querySelector(".terminals-main").getBoundingClientRect(); return { width: r.width, height: r.height };`);
      if (term.width < 240 || term.height < 160) failures.push(`${size}: the terminal is squeezed to ${Math.round(term.width)}×${Math.round(term.height)}`);
      await shot(`layout-${size}-panes`);

      await d.click("[data-action=toggle-canvas]");
      await d.waitFor(".canvas[data-state=ready]", "the canvas");
      await check(`${size} canvas and editor`);
      await d.click("[data-action=toggle-canvas]");

      await d.click("[data-action=open-stats]");
      await d.waitScript(STATS_LOADED, "the statistics");
      await check(`${size} statistics and editor`);
      await shot(`layout-${size}-stats`);
      await d.click(".main .tabs[role=group] .tab .tab-title");
    }

    // No tab open: the statistics' own buttons beside the panes' toggles.
    await d.click("[data-action=toggle-files]");
    while (await d.exec(`return document.querySelectorAll(".main .tabs[role=group] .tab").length;`)) {
      await d.click(".main .tabs[role=group] .tab .tab-close");
      await d.exec("return new Promise((r) => setTimeout(() => r(true), 200));");
    }
    await d.click("[data-action=open-stats]");
    await d.waitScript(STATS_LOADED, "the statistics");
    await check("1440x900 statistics with no tab");
    await shot("layout-stats-no-tab");
    await d.click("[data-action=toggle-files]");
    await check("1440x900 statistics with no tab and the files pane");

    // Esc closes the statistics, as the shortcuts page says of open windows.
    await d.exec(`document.querySelector("[data-action=stats-refresh]").focus(); return true;`);
    await d.keys("\uE00C");
    await d.waitScript(`return document.querySelector(".stats") ? null : true;`, "Esc to close the statistics");

    if (failures.length) throw new Error(`${failures.length} layout fault(s):\n${failures.join("\n")}`);
    process.stdout.write("ok: no control lies over another at 1100×700, 1280×800 or 1440×900, every pane open\n");
  });
}

runMain(main);
