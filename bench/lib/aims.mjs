// Reads the aims in the benchmarks' printed lines and names the lines that
// miss them. An aim is written as `aim OP NUMBER[UNIT]` (OP one of <= >= < >
// ≤ ≥; several may stand on one line) and holds for the last figure before it
// that has the same unit (x and × alike; a bare number for a bare aim), after
// the line's previous aim. A line whose aim cannot be read that way judges
// itself: it says "aim met" or "misses its aim".
//
//   node bench/lib/aims.mjs RESULT_FILE...
//
// Prints each line that misses its aim, or whose aim cannot be read, as
// "NAME: LINE" (NAME the file's name without .txt), and exits 1 when there is
// any; 0 otherwise.
import { readFileSync } from "node:fs";
import { basename } from "node:path";

const UNIT = String.raw`(×|x(?![\w])|%|ms(?![\w])|s(?![\w])|MiB(?![\w]))?`;
const NUMBER = String.raw`(?<![\w.])(-?\d+(?:\.\d+)?)`;
const AIM = new RegExp(String.raw`\baims?\b:?\s*(<=|>=|<|>|≤|≥)\s*(\d+(?:\.\d+)?)\s*` + UNIT, "g");
const FIGURE = new RegExp(NUMBER + String.raw`\s*` + UNIT, "g");

const sameUnit = (u) => (u === "×" ? "x" : (u ?? ""));

const MET = {
  "<=": (v, a) => v <= a,
  "≤": (v, a) => v <= a,
  "<": (v, a) => v < a,
  ">=": (v, a) => v >= a,
  "≥": (v, a) => v >= a,
  ">": (v, a) => v > a,
};

/**
 * The verdict on one line: "met", "missed", "unread" (it names an aim that
 * cannot be read and does not judge itself) or "none" (no aim).
 */
export function judge(line) {
  if (/misses its aim/.test(line)) return "missed";
  if (!/\baims?\b/.test(line)) return "none";
  let from = 0;
  let read = 0;
  let missed = false;
  for (const aim of line.matchAll(AIM)) {
    const [, op, target, unit] = aim;
    const before = line.slice(from, aim.index);
    from = aim.index + aim[0].length;
    const figures = [...before.matchAll(FIGURE)].filter((f) => sameUnit(f[2]) === sameUnit(unit));
    if (!figures.length) return "unread";
    read++;
    if (!MET[op](Number(figures[figures.length - 1][1]), Number(target))) missed = true;
  }
  if (!read) return /\baim met\b/.test(line) ? "met" : "unread";
  return missed ? "missed" : "met";
}

function main(files) {
  let bad = 0;
  for (const file of files) {
    const name = basename(file, ".txt");
    for (const line of readFileSync(file, "utf8").split("\n")) {
      const verdict = judge(line);
      if (verdict === "missed") {
        console.log(`${name}: ${line.trim()}`);
        bad++;
      } else if (verdict === "unread") {
        console.log(`${name}: ${line.trim()} (its aim could not be read)`);
        bad++;
      }
    }
  }
  process.exit(bad ? 1 : 0);
}

if (import.meta.url === `file://${process.argv[1]}`) main(process.argv.slice(2));
