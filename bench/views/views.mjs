// Views benchmark: a 2,000-row conversation opened from history (time to the
// first rows and to fully interactive) and a streamed reply at the stand-in's
// fastest rate (frames over 50 ms), each against the same page with the rows
// rendered as plain text; the opening also against the same texts as plain
// rows on a bare page of the floor window, in WebKit's default settings.
//
//   node bench/views/views.mjs KESTRUN_BINARY BREL_STANDIN FLOOR_WINDOW
import { comparison, plainRowsFloor, runBench, RUNS, withWindow } from "../lib/window.mjs";
import { OPEN_SCRIPT, ROWS, rowText, sessionFile, STREAM_SCRIPT } from "./conversation.mjs";

const [binary, standin, floorBinary] = process.argv.slice(2);

function measure(plain) {
  const prepare = ({ home }) => sessionFile(home);
  return withWindow({ binary, standin, env: { BREL_STANDIN_DELAY_MS: "0" }, prepare }, async (d) => {
    await d.waitFor(".sessions .session", "the conversation list");
    await d.exec("window.__kestrunPlainRows = arguments[0];", plain);
    const open = await d.execAsync(OPEN_SCRIPT);
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle";`, "the engine");
    const { long, worst } = await d.execAsync(STREAM_SCRIPT);
    return { ...open, long, worst };
  });
}

async function main() {
  const results = { plain: [], views: [] };
  for (let i = 0; i < RUNS; i++) {
    results.plain.push(await measure(true));
    results.views.push(await measure(false));
  }
  const line = comparison(results.views, results.plain, "plain-text floor");
  process.stdout.write(`${ROWS}-row conversation from history, median of ${RUNS} runs\n`);
  line("first rows", "first", "ms");
  line("fully interactive", "interactive", "ms");
  line("streaming: frames over 50 ms", "long", "frames");
  line("streaming: longest frame", "worst", "ms");
  const bare = await plainRowsFloor(floorBinary, Array.from({ length: ROWS }, (_, i) => rowText(i)));
  const against = comparison(results.views, bare, "plain rows in a default-engine window");
  against("first rows", "first", "ms", "≤ 1.5");
  against("fully interactive", "interactive", "ms", "≤ 1.5");
}

runBench(main);
