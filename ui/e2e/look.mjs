// Screenshot test of the look: drives the real kestrun window through
// WebKitWebDriver and compares what it paints with stored references.
//
//   node e2e/look.mjs KESTRUN_BINARY BREL_STANDIN [ARTIFACT_DIR] [--update]
//
// Run it inside `xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session`.
// Scenes: a new conversation (empty, with its folder and branch), a tool call
// waiting for approval, the same call denied; each in the light and the dark
// scheme at 1100×700 and 1920×1080; then the gallery of primitives at both
// sizes. A planted 2-pixel shift of the reasoning picker must fail the
// comparison. Then the editor with a source file, and the settings' remote
// control and updates pages (after the background update check failed), in
// both schemes at 1100×700. `--update` (npm run e2e:references) writes the references
// instead; each failed comparison leaves NAME.actual.png and NAME.diff.png in
// ARTIFACT_DIR.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import pixelmatch from "pixelmatch";
import { PNG } from "pngjs";
import { makeTestRoot, openProject, parseArgs, runMain, withApp } from "./harness.mjs";
import { sleep } from "./webdriver.mjs";

const args = parseArgs("look.mjs", { flags: ["--update"] });
const { binary, standin, update } = args;
const here = dirname(fileURLToPath(import.meta.url));
const references = join(here, "references");
const artifacts = resolve(args.artifacts, "look");

const SIZES = [
  [1100, 700],
  [1920, 1080],
];
// Per pixel: the colour distance pixelmatch still calls equal. Per picture:
// the few pixels that may differ. The rasterizer leaves a few lone pixels of
// text a shade off from run to run; only differing pixels with differing
// neighbours count. A control moved by a pixel or two changes hundreds.
const PIXEL_THRESHOLD = 0.1;
const MAX_DIFF_PIXELS = 40;

// Motion, the text caret, a running countdown and the overlay scroll bars (shown for a while after a
// resize, then faded) make frames differ: the test stills them.
const STILL_CSS =
  "*,*::before,*::after{animation:none!important;transition:none!important;caret-color:transparent!important}.countdown{visibility:hidden!important}::-webkit-scrollbar{width:0!important;height:0!important}";

/** Compares a PNG with its reference; the number of differing pixels, or a reason it cannot compare. */
function compare(name, png) {
  const file = join(references, `${name}.png`);
  if (!existsSync(file)) return { differing: Infinity, why: `no reference ${file} (run npm run e2e:references)` };
  const expected = PNG.sync.read(readFileSync(file));
  const actual = PNG.sync.read(png);
  if (expected.width !== actual.width || expected.height !== actual.height)
    return { differing: Infinity, why: `size ${actual.width}×${actual.height}, reference ${expected.width}×${expected.height}` };
  const diff = new PNG({ width: actual.width, height: actual.height });
  const { width, height } = actual;
  const marked = new Uint8Array(width * height);
  const count = pixelmatch(expected.data, actual.data, diff.data, width, height, { threshold: PIXEL_THRESHOLD, diffMask: true, diffColor: [255, 0, 0] });
  if (count === 0) return { differing: 0 };
  for (let i = 0; i < width * height; i++) marked[i] = diff.data[4 * i + 3] !== 0 ? 1 : 0;
  let differing = 0;
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      if (!marked[y * width + x]) continue;
      let neighbours = 0;
      for (let dy = -1; dy <= 1; dy++)
        for (let dx = -1; dx <= 1; dx++) {
          const nx = x + dx;
          const ny = y + dy;
          if ((dx || dy) && nx >= 0 && ny >= 0 && nx < width && ny < height) neighbours += marked[ny * width + nx];
        }
      if (neighbours >= 2) differing++;
    }
  return { differing, diff: PNG.sync.write(diff) };
}

async function main() {
  const test = makeTestRoot("kestrun-look-", standin, { BREL_STANDIN_DELAY_MS: "20", LANG: "pt_BR.UTF-8" });
  const { home } = test;
  // Inside the home folder the project reads "~/projeto" whatever the temporary folder is.
  const project = join(home, "projeto");
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, "marcador-do-projeto.txt"), "conteúdo do projeto\n");
  // Keywords, names, strings, numbers, a comment and a type: every colour the editor gives code (named to sort after the marker file the stand-in reads).
  writeFileSync(
    join(project, "total.ts"),
    [
      "// Soma os itens de uma lista de compras.",
      "interface Item {",
      "  nome: string;",
      "  preco: number;",
      "}",
      "",
      "export function total(itens: Item[], desconto = 0.1): number {",
      "  const soma = itens.reduce((acc, item) => acc + item.preco, 0);",
      '  if (soma > 100) console.log(`desconto de ${desconto * 100}%`, "aplicado");',
      "  return soma * (1 - desconto);",
      "}",
      "",
    ].join("\n"),
  );
  const git = spawnSync("git", ["init", "-q", "-b", "main", project], { stdio: "inherit" });
  if (git.status !== 0) {
    test.cleanup();
    throw new Error("git init failed");
  }
  if (update) mkdirSync(references, { recursive: true });
  await withApp(test, { binary, artifacts, failureShot: "look-failure" }, async ({ d }) => {
    const failures = [];

    const still = () =>
      d.exec(
        `if (!document.getElementById("look-still")) { const s = document.createElement("style"); s.id = "look-still"; s.textContent = arguments[0]; document.head.append(s); }
         document.activeElement?.blur?.();
         return true;`,
        STILL_CSS,
      );
    const resize = async (width, height) => {
      await d.req("POST", d.s("/window/rect"), { x: 0, y: 0, width, height });
      await d.waitScript(`return window.innerWidth === arguments[0] && window.innerHeight === arguments[1];`, `the window at ${width}×${height}`, width, height);
    };
    const setScheme = (scheme) => d.exec(`document.documentElement.setAttribute("data-scheme", arguments[0]); return true;`, scheme);
    /** The painted frame once two captures in a row agree (fonts loaded, layout settled). */
    const settledShot = async () => {
      await d.execAsync(`const done = arguments[arguments.length - 1]; document.fonts.ready.then(() => done(true));`);
      let last;
      for (let i = 0; i < 20; i++) {
        await d.exec("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));");
        const png = Buffer.from(await d.capture(), "base64");
        if (last && png.equals(last)) return png;
        last = png;
        await sleep(150);
      }
      return last;
    };
    const check = async (name) => {
      const png = await settledShot();
      writeFileSync(join(artifacts, `${name}.png`), png);
      if (update) {
        writeFileSync(join(references, `${name}.png`), png);
        process.stdout.write(`reference written: ${name}\n`);
        return;
      }
      const result = compare(name, png);
      if (result.differing <= MAX_DIFF_PIXELS) {
        process.stdout.write(`ok: ${name} (${result.differing} pixels differ)\n`);
        return;
      }
      writeFileSync(join(artifacts, `${name}.actual.png`), png);
      if (result.diff) writeFileSync(join(artifacts, `${name}.diff.png`), result.diff);
      failures.push(`${name}: ${result.why ?? `${result.differing} pixels differ`}`);
      process.stdout.write(`FAIL: ${name}: ${result.why ?? `${result.differing} pixels differ`}\n`);
    };
    // Text that changes from run to run or machine to machine (a clock time, the version, the host's name) is hidden.
    const mask = (css) =>
      d.exec(
        `let s = document.getElementById("look-mask"); if (!s) { s = document.createElement("style"); s.id = "look-mask"; document.head.append(s); } s.textContent = arguments[0]; return true;`,
        css,
      );
    const scene = async (name, sizes = SIZES) => {
      await still();
      for (const [w, h] of sizes) {
        await resize(w, h);
        for (const scheme of ["light", "dark"]) {
          await setScheme(scheme);
          await check(`${name}-${scheme}-${w}x${h}`);
        }
      }
    };

    await openProject(d, project);

    // A new conversation says where it works and what to do.
    await d.waitScript(`return document.querySelector(".pane .empty-state")?.textContent.includes("main") ? true : null;`, "the empty conversation with its branch");
    // The model list arrives after the engine starts; the picker bar is complete once it is in.
    await d.waitScript(`return document.querySelectorAll(".pane .pickers select, .pane .pickers [aria-haspopup=listbox]").length === 2 ? true : null;`, "the model and thinking pickers");
    const facts = await d.exec(`return document.querySelector(".pane .empty-state-facts").textContent;`);
    if (!facts.includes("~/projeto") || !facts.includes("main")) throw new Error(`the empty conversation does not name its folder and branch: ${facts}`);
    await scene("new-conversation", [SIZES[0]]);

    // A tool call waiting for approval: the command and the folder it runs in.
    await d.type(".composer textarea", "Por favor rode `echo oi` no terminal\uE007");
    await d.waitFor(".question[data-question=confirm]", "the tool approval");
    await d.waitScript(`return !document.querySelector(".streaming") ? true : null;`, "the reply to settle");
    const where = await d.exec(`return document.querySelector(".question .question-where")?.textContent ?? "";`);
    if (!where.includes("~/projeto")) throw new Error(`the approval card does not say where the command runs: ${where}`);
    await scene("approval");

    // A planted misalignment: the reasoning picker two pixels low.
    if (!update) {
      await resize(...SIZES[0]);
      await setScheme("light");
      await d.exec(`const s = document.createElement("style"); s.id = "look-planted"; s.textContent = ".pickers .thinking-picker{position:relative;top:2px}"; document.head.append(s); return true;`);
      const planted = compare(`approval-light-${SIZES[0][0]}x${SIZES[0][1]}`, await settledShot());
      await d.exec(`document.getElementById("look-planted").remove(); return true;`);
      if (planted.differing <= MAX_DIFF_PIXELS) failures.push(`a 2-pixel shift of the reasoning picker went unnoticed (${planted.differing} pixels differ)`);
      else process.stdout.write(`ok: the planted misalignment is caught (${planted.differing} pixels differ)\n`);
    }

    // Denied: told apart from a failure.
    await d.click(".question [data-answer=no]");
    await d.waitScript(
      `return document.querySelector(".rows [data-row-kind=tool][data-status=denied]") && document.querySelector(".pane")?.dataset.status === "idle" && !document.querySelector(".streaming") ? true : null;`,
      "the denied call",
    );
    await d.waitFor(".sessions .session", "the conversation in the list");
    await scene("denied");

    // The editor: each scheme gives code its own readable colours.
    await d.click("[data-action=toggle-files]");
    await d.click(`.tree-row[data-path="${join(project, "total.ts")}"]`);
    await d.waitScript(`return document.querySelectorAll(".files-doc[data-doc=editor] .cm-content .cm-line span").length > 10 ? true : null;`, "the highlighted editor");
    await scene("editor", [SIZES[0]]);
    await d.click("[data-action=toggle-files]");

    // Settings: remote control, and updates once the background check (a while after start) failed.
    await d.click("[data-action=open-settings]");
    await d.waitFor(".settings .settings-page[data-section-page=appearance]", "the settings window");
    await d.click(".settings-nav [data-section=remote]");
    await d.waitFor("[data-remote=relay]", "the remote control page");
    await mask("[data-remote=status] .muted { visibility: hidden !important; }");
    await scene("settings-remote", [SIZES[0]]);
    // Its end: paired phones and the pairing button beside the page's other main buttons.
    await d.exec(`const p = document.querySelector(".settings-page"); p.scrollTop = p.scrollHeight; return true;`);
    await scene("settings-remote-end", [SIZES[0]]);
    await d.click(".settings-nav [data-section=updates]");
    const failed = `return document.querySelector("[data-update-phase=error]") ? true : null;`;
    await d.waitScript(failed, "the background update check").catch(() => d.waitScript(failed, "the background update check"));
    await mask(".update-current { visibility: hidden !important; } time { display: inline-block; width: 110px; vertical-align: bottom; overflow: hidden; visibility: hidden !important; }");
    await scene("settings-updates", [SIZES[0]]);
    await mask("");
    await d.exec(`document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); return true;`);
    await d.waitScript(`return document.querySelector(".settings") ? null : true;`, "the settings to close");
    // The gallery starts from the large window, as after the scenes above it was written for.
    await resize(...SIZES[1]);

    // The gallery of primitives (a page of its own: the window leaves the conversation).
    await d.exec(`location.search = "?gallery"; return true;`);
    await d.waitFor("[data-gallery-ready]", "the gallery");
    await still();
    for (const [w, h] of SIZES) {
      await resize(w, h);
      await check(`gallery-${w}x${h}`);
    }
    if (failures.length)
      throw new Error(`${failures.length} screenshot(s) differ from the references:\n  ${failures.join("\n  ")}\n(pictures in ${artifacts}; if the change is meant, run npm run e2e:references)`);
  });
}

runMain(main);
