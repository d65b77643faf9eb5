// A streamed reply in a 2,000-row conversation (one delta every 20 ms, so the
// reply spans many frames) while one phone watches the tab (its rows pushed
// as they change), against the same page and reply with no phone in the same
// run: mean and longest frame, and frames over 50 ms.
//
//   node bench/views/phone.mjs KESTRUN_BINARY BREL_STANDIN
import { comparison, noneBeyondFloor, median, runBench, RUNS, withWindow } from "../lib/window.mjs";
import { OPEN_SCRIPT, sessionFile, STREAM_SCRIPT } from "./conversation.mjs";

const [binary, standin] = process.argv.slice(2);

function measure(phone) {
  const prepare = ({ home }) => sessionFile(home);
  const env = { BREL_STANDIN_DELAY_MS: process.env.BENCH_DELTA_MS ?? "20" };
  return withWindow({ binary, standin, env, prepare }, async (d) => {
    await d.waitFor(".sessions .session", "the conversation list");
    await d.execAsync(OPEN_SCRIPT);
    await d.waitScript(`return document.querySelector(".pane")?.dataset.status === "idle";`, "the engine");
    if (phone) await d.exec("return window.__kestrunPhone.watchActive();");
    return await d.execAsync(STREAM_SCRIPT);
  });
}

async function main() {
  const results = { none: [], phone: [] };
  for (let i = 0; i < RUNS; i++) {
    results.none.push(await measure(false));
    results.phone.push(await measure(true));
  }
  const line = comparison(results.phone, results.none, "no-phone floor", { aimSeparator: ", " });
  const pushes = median(results.phone.map((r) => r.pushes));
  process.stdout.write(`streamed reply with one phone watching the tab, median of ${RUNS} runs (${pushes} pushes)\n`);
  line("streaming: mean frame", "mean", "ms", "<= 1.2");
  line("streaming: longest frame", "worst", "ms", "<= 1.5");
  line("streaming: frames over 50 ms", "long", "frames", noneBeyondFloor("none beyond the floor's"));
}

runBench(main);
