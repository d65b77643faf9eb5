// The indentation a file is written with, so that the editor's Enter and Tab
// add the same: tabs, or the step of spaces its lines go in by. A file that
// says nothing (no indented line yet) gets its language's custom.

/** Indented lines looked at: enough to see the habit, few enough for a big file. */
const SAMPLE_LINES = 200;
const WIDEST_STEP = 8;

/** The unit one level of indentation adds: "\t", or a run of spaces. */
export type IndentUnit = string;

const MAKEFILE = /^(GNUmakefile|[Mm]akefile)$|\.(mk|mak)$/;
const PYTHON = /\.(py|pyw|pyi)$|^(BUCK|BUILD|SConstruct|SConscript)$/;

/** What files of this name use when they show no indentation of their own. */
export function customIndent(fileName: string): IndentUnit {
  if (MAKEFILE.test(fileName)) return "\t";
  if (PYTHON.test(fileName)) return "    ";
  return "  ";
}

/**
 * The text's own indentation: tabs when more of its first indented lines
 * start with a tab than with spaces, else the commonest step by which a line
 * of spaces goes in from the line above; undefined when nothing is indented.
 * Lines going back out are not counted (they may close several levels at
 * once), nor block comments' " * " lines (they go in by one to align).
 */
export function detectIndent(text: string): IndentUnit | undefined {
  let tabs = 0;
  let spaced = 0;
  let previous = 0;
  const steps = new Map<number, number>();
  const lines = text.split(/\r\n?|\n/);
  for (let i = 0; i < lines.length && tabs + spaced < SAMPLE_LINES; i++) {
    const line = lines[i]!;
    const lead = /^[ \t]*/.exec(line)![0];
    if (lead.length === line.length) continue;
    if (lead.startsWith("\t")) {
      tabs++;
      continue;
    }
    if (line[lead.length] === "*" && lead.length > 0) continue;
    const width = lead.length;
    if (width > 0) spaced++;
    const step = width - previous;
    if (step > 0 && step <= WIDEST_STEP) steps.set(step, (steps.get(step) ?? 0) + 1);
    previous = width;
  }
  if (tabs + spaced === 0) return undefined;
  if (tabs > spaced) return "\t";
  let best = 0;
  let bestCount = 0;
  for (const [step, count] of steps) if (count > bestCount || (count === bestCount && step < best)) [best, bestCount] = [step, count];
  return best > 0 ? " ".repeat(best) : undefined;
}

/** The unit the editor indents `text` by: its own, or its language's custom. */
export function fileIndent(text: string, fileName: string): IndentUnit {
  return detectIndent(text) ?? customIndent(fileName);
}
