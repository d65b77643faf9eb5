// First-run wizard benchmark, in the real window: a terminal agent's folder
// with 5,000 conversations. Time from the scan's start to the first rows on
// screen, and the frames while the list scrolls, against the same chats read
// with the same command and drawn as plain-text rows in the same page.
//
//   node bench/wizard/wizard.mjs KESTRUN_BINARY BREL_STANDIN
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { sleep, startDriver } from "../../ui/e2e/webdriver.mjs";

const [binary, standin] = process.argv.slice(2);
const CHATS = 5000;
const RUNS = Number(process.env.BENCH_RUNS) || 3;
const FRAMES = 90;

function fakeFolder(home) {
  const t0 = Date.parse("2026-06-01T00:00:00Z");
  for (let p = 0; p < 50; p++) {
    const folder = join(home, ".brel", "agent", "sessions", `--w-projeto-${p}--`);
    mkdirSync(folder, { recursive: true });
    for (let k = 0; k < CHATS / 50; k++) {
      const n = p * (CHATS / 50) + k;
      const when = new Date(t0 + n * 60_000).toISOString();
      const header = { type: "session", id: `s-${n}`, cwd: `/w/projeto-${p}`, title: `Conversa ${n} sobre o módulo ${p}`, timestamp: when };
      const msg = { type: "message", id: `m-${n}`, timestamp: when, message: { role: "user", content: `pedido ${n}` } };
      writeFileSync(join(folder, `${when.replace(/[:.]/g, "-")}_${n}.jsonl`), `${JSON.stringify(header)}\n${JSON.stringify(msg)}\n`);
    }
  }
}

const SCROLL_FRAMES = `
  const frames = (el, done) => {
    let last = performance.now(), n = 0, worst = 0, long = 0, sum = 0;
    const step = () => {
      const now = performance.now();
      const gap = now - last;
      last = now;
      if (n > 0) { worst = Math.max(worst, gap); sum += gap; if (gap > 50) long++; }
      if (n++ >= ${FRAMES}) return done({ worst, long, mean: sum / ${FRAMES} });
      el.scrollTop += 900;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  };`;

// The wizard: the marks of the scan's start and its first rows; then scroll.
const VIEWS = `
  const done = arguments[arguments.length - 1];
  ${SCROLL_FRAMES}
  const start = performance.getEntriesByName("setup.scan.start").at(-1).startTime;
  const rows = performance.getEntriesByName("setup.rows").at(-1).startTime;
  const body = document.querySelector("[data-list=chats] .wizard-list-body");
  frames(body, (f) => done({ first: rows - start, rows: Number(body.dataset.rows), ...f }));`;

// The floor: the same command, the chats as lines of text in a scrolling block.
const PLAIN = `
  const done = arguments[arguments.length - 1];
  ${SCROLL_FRAMES}
  const t0 = performance.now();
  window.__KESTRUN__.invoke("import_scan", {}).then((scan) => {
    const pre = document.createElement("pre");
    pre.style.cssText = "position:fixed;inset:120px 40px auto 40px;height:308px;overflow:auto;margin:0;background:#fff;z-index:9;font:12px monospace";
    pre.textContent = scan.chats.map((c) => [c.title, c.cwd, c.updatedAt, c.sizeBytes, c.imported ? "importada" : ""].join("  ")).join("\\n");
    document.body.append(pre);
    requestAnimationFrame(() => {
      const first = performance.now() - t0;
      frames(pre, (f) => { pre.remove(); done({ first, rows: scan.chats.length, ...f }); });
    });
  });`;

async function measure(plain, home, root) {
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    KESTRUN_STATE_DIR: join(root, `state-${plain ? "plain" : "views"}`),
    KESTRUN_BREL_PATH: resolve(standin),
    NO_AT_BRIDGE: "1",
  };
  delete env.NOX_CONFIG_DIR;
  delete env.KESTRUN_CONFIG_DIR;
  delete env.KESTRUN_AGENT_DIR;
  const { d, server } = await startDriver(binary, env);
  try {
    await d.start(["--automation"]);
    await d.req("POST", d.s("/timeouts"), { script: 300_000 });
    await d.waitScript(`return document.querySelector("[data-list=chats] .wizard-row") && performance.getEntriesByName("setup.rows").length ? true : null;`, "the wizard's conversations");
    // Both modes start from a settled page.
    await d.execAsync(`const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 1000)));`);
    return await d.execAsync(plain ? PLAIN : VIEWS);
  } finally {
    await d.quit();
    server.kill("SIGTERM");
    await sleep(500);
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const root = mkdtempSync(join(tmpdir(), "kestrun-bench-wizard-"));
  try {
    const home = join(root, "home");
    fakeFolder(home);
    const results = { plain: [], views: [] };
    for (let i = 0; i < RUNS; i++) {
      results.plain.push(await measure(true, home, root));
      results.views.push(await measure(false, home, root));
    }
    const rows = results.views[0].rows;
    if (rows !== CHATS) throw new Error(`the wizard listed ${rows} conversations, not ${CHATS}`);
    const m = (mode, key) => median(results[mode].map((r) => r[key]));
    const line = (label, key, unit, aim) => {
      const floor = m("plain", key);
      const ours = m("views", key);
      const ratio = floor > 0 ? (ours / floor).toFixed(2) : "n/a";
      process.stdout.write(`${label}: ${ours.toFixed(1)} ${unit} (floor ${floor.toFixed(1)} ${unit}, ratio ${ratio}; aim ${aim})\n`);
    };
    process.stdout.write(`wizard conversation list, ${CHATS} chats, median of ${RUNS} runs\n`);
    line("first rows", "first", "ms", "≤ 1.5");
    line("scroll: mean frame", "mean", "ms", "≤ 1.5");
    line("scroll: worst frame", "worst", "ms", "≤ 1.5");
    line("scroll: frames over 50 ms", "long", "frames", "none the floor lacks");
  } finally {
    rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
}

main().catch((err) => {
  console.error(`bench failed: ${err.message}`);
  process.exit(1);
});
