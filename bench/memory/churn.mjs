// Page churn: how many nodes the interface creates and drops per streamed
// turn, and where. Removed nodes the page's script has touched live on until
// the engine's collector finds them, so the fewer a turn makes the less the
// web process holds between full collections.
//
//   node bench/memory/churn.mjs KESTRUN BREL_STANDIN
//
// The real program under Xvfb with the agent stand-in: two conversations get
// WARM turns each (the row window full, the list scrolled to its end), then a
// mutation observer (injected here, never part of the page) counts the
// elements and text nodes added and removed while TURNS more turns stream in
// each tab, while the tabs are switched, and while one is closed and reopened.
import { rmSync } from "node:fs";
import { join } from "node:path";
import { appEnv, activateTab, allowLongScripts, closeTab, makeLauncher, makeRoot, openConversation, reopenSession, runTurns, sessionFileOf } from "../../ui/e2e/soak.mjs";
import { startDriver } from "../../ui/e2e/webdriver.mjs";

const [binary, standin] = process.argv.slice(2);
if (!binary || !standin) {
  console.error("usage: churn.mjs KESTRUN BREL_STANDIN");
  process.exit(2);
}
const WARM = Number(process.env.CHURN_WARM) || 30;
const TURNS = Number(process.env.CHURN_TURNS) || 20;
// The soak streams without pauses (a turn's frames reach the page together);
// CHURN_DELAY_MS paces the stand-in's words like a live model.
const DELAY_MS = process.env.CHURN_DELAY_MS ?? "0";

// Counts every added and removed subtree by the place it hangs from: the
// closest row (its kind, and the markdown block inside it) or the closest
// landmark of the window. Text edited in place is counted apart.
const OBSERVE = `
  const LANDMARKS = ["md", "thinking", "tool", "bubble", "notice", "rows", "composer", "pane-strip", "tabs", "sessions", "folders", "sidebar", "titlebar", "pane"];
  const placeOf = (node) => {
    let el = node.nodeType === 1 ? node : node.parentElement;
    const parts = [];
    for (; el && el !== document.body; el = el.parentElement) {
      if (el.dataset && el.dataset.rowKind) { parts.push("row:" + el.dataset.rowKind); break; }
      const mark = LANDMARKS.find((c) => el.classList.contains(c));
      if (mark && !parts.includes(mark)) parts.push(mark);
      if (["rows", "composer", "pane-strip", "tabs", "sidebar", "titlebar"].includes(mark)) break;
    }
    return parts.reverse().join(" > ") || "other";
  };
  const sizeOf = (node) => {
    const size = { el: 0, text: 0 };
    const count = (n) => { if (n.nodeType === 1) size.el++; else if (n.nodeType === 3) size.text++; };
    count(node);
    const walk = document.createTreeWalker(node, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    while (walk.nextNode()) count(walk.currentNode);
    return size;
  };
  const tally = { added: {}, removed: {}, edited: {}, rows: {} };
  // Rows by the window's own children: a row id added again was mounted anew.
  const seen = new Set(Array.from(document.querySelectorAll("[data-row-id]"), (el) => el.dataset.rowId));
  const rowEvent = (n, what) => {
    if (n.nodeType !== 1 || !n.dataset.rowId) return;
    const again = what === "added" && seen.has(n.dataset.rowId);
    seen.add(n.dataset.rowId);
    const key = what + (again ? " again" : "") + " " + n.dataset.rowKind;
    const t = (tally.rows[key] ??= { rows: 0, el: 0 });
    t.rows++;
    t.el += sizeOf(n).el;
  };
  const bump = (table, place, size) => {
    const t = (table[place] ??= { el: 0, text: 0 });
    t.el += size.el;
    t.text += size.text;
  };
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === "characterData") { bump(tally.edited, placeOf(r.target), { el: 0, text: 1 }); continue; }
      const place = placeOf(r.target);
      r.addedNodes.forEach((n) => { bump(tally.added, place, sizeOf(n)); rowEvent(n, "added"); });
      r.removedNodes.forEach((n) => { bump(tally.removed, place, sizeOf(n)); rowEvent(n, "removed"); });
    }
  });
  observer.observe(document.body, { childList: true, subtree: true, characterData: true });
  window.__churn = { tally, observer, reset: () => { tally.added = {}; tally.removed = {}; tally.edited = {}; tally.rows = {}; } };`;
const TAKE = `const c = window.__churn; c.observer.takeRecords(); const t = JSON.parse(JSON.stringify(c.tally)); c.reset(); return t;`;

function report(label, tally, per) {
  const places = new Set([...Object.keys(tally.added), ...Object.keys(tally.removed), ...Object.keys(tally.edited)]);
  const sum = (table, key) => Object.values(table).reduce((a, t) => a + t[key], 0);
  const f = (n) => (n / per).toFixed(1).padStart(8);
  process.stdout.write(`${label} (per ${per === 1 ? "event" : "turn"})\n`);
  process.stdout.write(`  ${"place".padEnd(34)}${"+elem".padStart(8)}${"+text".padStart(8)}${"-elem".padStart(8)}${"-text".padStart(8)}${"edited".padStart(8)}\n`);
  const rows = [...places].map((p) => {
    const a = tally.added[p] ?? { el: 0, text: 0 };
    const r = tally.removed[p] ?? { el: 0, text: 0 };
    const e = tally.edited[p] ?? { el: 0, text: 0 };
    return { p, a, r, e, weight: a.el + a.text + r.el + r.text };
  });
  rows.sort((x, y) => y.weight - x.weight);
  for (const { p, a, r, e } of rows) process.stdout.write(`  ${p.slice(0, 34).padEnd(34)}${f(a.el)}${f(a.text)}${f(r.el)}${f(r.text)}${f(e.text)}\n`);
  for (const [key, t] of Object.entries(tally.rows).sort()) process.stdout.write(`    rows ${key.padEnd(29)}${f(t.rows)} rows ${f(t.el)} elements\n`);
  process.stdout.write(`  ${"all".padEnd(34)}${f(sum(tally.added, "el"))}${f(sum(tally.added, "text"))}${f(sum(tally.removed, "el"))}${f(sum(tally.removed, "text"))}${f(sum(tally.edited, "text"))}\n`);
}

async function main() {
  const { root, home, projects } = makeRoot("kestrun-churn-", 2);
  const env = { ...appEnv(root, home, standin), BREL_STANDIN_DELAY_MS: DELAY_MS };
  const stateFile = join(root, "state", "state.json");
  const app = makeLauncher(root, "kestrun-launcher", binary);
  const { d, server } = await startDriver(app.launcher, env);
  try {
    await d.start(["--automation"]);
    await d.waitFor("[data-action=open-folder]", "the sidebar");
    await allowLongScripts(d, 600_000);
    for (const folder of projects) {
      await openConversation(d, folder);
      await runTurns(d, WARM, "aquecimento");
    }
    await d.exec(OBSERVE);
    for (const folder of projects) {
      await activateTab(d, folder);
      await d.exec(TAKE);
      await runTurns(d, TURNS, "medida");
      report(`streamed turns in ${folder.split("/").pop()}`, await d.exec(TAKE), TURNS);
    }
    await activateTab(d, projects[0]);
    report("switching to the other tab", await d.exec(TAKE), 1);
    const file = await sessionFileOf(d, stateFile, projects[1]);
    await closeTab(d, projects[1]);
    await d.exec(TAKE);
    await reopenSession(d, file);
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle" ? true : null;`, "the reopened engine");
    report("reopening a closed conversation", await d.exec(TAKE), 1);
  } finally {
    await d.quit().catch(() => {});
    server.kill("SIGTERM");
    await app.allEnded().catch(() => {});
    rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(`FAIL: ${err.message}`);
    process.exit(1);
  },
);
