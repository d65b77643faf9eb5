// The interface's import rule: the folders of src/ stand in layers, and a file
// imports only from its own folder or from a lower layer; no import cycle
// between files, type imports included. The native tree's counterpart is
// scripts/check-includes.
//
// Usage: node scripts/check-imports.mjs [src-folder]. Prints each offence and
// exits 1 when there is one; `--picture` prints the folder-to-folder imports.

import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

/** Bottom to top; a folder may import the folders of the layers below its own. */
export const LAYERS = [
  ["platform"],
  ["rpc", "log", "design"],
  ["conversation"],
  ["state"],
  ["files", "engine"],
  ["terminals"],
  ["canvas", "remote", "settings", "setup", "voice", "stats"],
  ["shortcuts", "notify"],
  ["app"],
  ["views"],
  ["pages"],
];

const SOURCE = /\.(ts|tsx|js|mjs)$/;
const IMPORT = /(?:^|\n)\s*(?:import|export)\s+(?:type\s+)?(?:[^'";]*?\s+from\s+)?["']([^"']+)["']|\bimport\(\s*["']([^"']+)["']\s*\)/g;

function sources(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sources(full));
    else if (SOURCE.test(entry.name) && !entry.name.endsWith(".d.ts")) out.push(full);
  }
  return out;
}

function resolve(from, spec) {
  const base = path.resolve(path.dirname(from), spec);
  const tries = [base, ...[".ts", ".tsx", ".js", ".mjs"].map((e) => base + e), ...["index.ts", "index.tsx", "index.js"].map((i) => path.join(base, i))];
  return tries.find((p) => fs.existsSync(p) && fs.statSync(p).isFile());
}

/** The folder of src a file lies in ("" for a file at the top). */
function folderOf(src, file) {
  const parts = path.relative(src, file).split(path.sep);
  return parts.length > 1 ? parts[0] : "";
}

/** The offences of the tree at `src`, and the folder-to-folder imports. */
export function checkImports(src, layers = LAYERS) {
  const rank = new Map();
  layers.forEach((names, i) => names.forEach((n) => rank.set(n, i)));
  const offences = [];
  const edges = new Map();
  const picture = new Map();
  const files = sources(src).sort();
  for (const file of files) {
    const rel = path.relative(src, file);
    const from = folderOf(src, file);
    if (!rank.has(from)) offences.push(`${rel}: the folder "${from}" has no layer in scripts/check-imports.mjs`);
    const text = fs.readFileSync(file, "utf8");
    const targets = [];
    for (const m of text.matchAll(IMPORT)) {
      const spec = m[1] ?? m[2];
      if (!spec.startsWith(".")) continue;
      const target = resolve(file, spec);
      if (!target) {
        offences.push(`${rel}: imports "${spec}", which is no file`);
        continue;
      }
      targets.push(target);
      const to = folderOf(src, target);
      if (to === from) continue;
      const key = `${from} -> ${to}`;
      picture.set(key, (picture.get(key) ?? 0) + 1);
      if (rank.has(from) && rank.has(to) && rank.get(to) >= rank.get(from)) {
        offences.push(`${rel}: ${from} may not import ${to} ("${spec}"), which is not below it`);
      }
    }
    edges.set(file, targets);
  }
  for (const cycle of cycles(files, edges)) offences.push(`import cycle: ${cycle.map((f) => path.relative(src, f)).join(" -> ")}`);
  return { offences, picture };
}

// Tarjan's strongly connected components; each component of more than one
// file (or a file importing itself) is a cycle.
function cycles(files, edges) {
  let index = 0;
  const idx = new Map();
  const low = new Map();
  const stack = [];
  const on = new Set();
  const found = [];
  const visit = (v) => {
    idx.set(v, index);
    low.set(v, index++);
    stack.push(v);
    on.add(v);
    for (const w of edges.get(v) ?? []) {
      if (!idx.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (on.has(w)) low.set(v, Math.min(low.get(v), idx.get(w)));
    }
    if (low.get(v) === idx.get(v)) {
      const comp = [];
      let w;
      do {
        w = stack.pop();
        on.delete(w);
        comp.push(w);
      } while (w !== v);
      if (comp.length > 1 || (edges.get(v) ?? []).includes(v)) found.push(comp.reverse());
    }
  };
  for (const f of files) if (!idx.has(f)) visit(f);
  return found;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const showPicture = args.includes("--picture");
  const here = path.dirname(fileURLToPath(import.meta.url));
  const src = path.resolve(args.find((a) => !a.startsWith("--")) ?? path.join(here, "..", "src"));
  const { offences, picture } = checkImports(src);
  if (showPicture) for (const [edge, count] of [...picture].sort()) console.warn(`${edge} (${count})`);
  for (const o of offences) console.error(o);
  process.exit(offences.length ? 1 : 0);
}
