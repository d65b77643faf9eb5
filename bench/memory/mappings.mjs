// Where a process's memory is, mapping by mapping (from /proc/<pid>/smaps):
// PSS and resident size (RSS) per file (its writable mappings apart), the
// heap, thread stacks and other anonymous memory. Two processes side by side
// show what one holds that the other does not.
import { readFileSync } from "node:fs";
import { basename } from "node:path";

const HEADER = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$/;

/** Map of group name -> {pss, rss} in KiB; empty when the process is gone. `mappings` counts them. */
export function mappingGroups(pid) {
  let text;
  try {
    text = readFileSync(`/proc/${pid}/smaps`, "utf8");
  } catch {
    text = ""; // the process is gone: no groups, no mappings
  }
  const maps = [];
  for (const line of text.split("\n")) {
    const h = HEADER.exec(line);
    if (h) {
      maps.push({ start: h[1], end: h[2], perms: h[3], path: h[4], pss: 0, rss: 0 });
      continue;
    }
    const field = /^(Pss|Rss):\s+(\d+) kB/.exec(line);
    if (field && maps.length) maps[maps.length - 1][field[1].toLowerCase()] = Number(field[2]);
  }
  const groups = new Map();
  groups.mappings = maps.length;
  maps.forEach((m, i) => {
    let name;
    if (m.path === "") {
      // A thread's stack: writable memory right above its guard page.
      const below = maps[i - 1];
      const guarded = below && below.path === "" && below.perms.startsWith("---") && below.end === m.start;
      // Executable memory is the script engine's compiled code; allocators
      // that map memory page by page leave many small mappings behind.
      const small = parseInt(m.end, 16) - parseInt(m.start, 16) < 1 << 20;
      name = m.perms.startsWith("---")
        ? "(reserved)"
        : guarded
          ? "(thread stacks)"
          : m.perms.includes("x")
            ? "(anonymous, executable)"
            : small
              ? "(anonymous, mappings under 1 MiB)"
              : "(anonymous, 1 MiB and over)";
    } else if (m.path.startsWith("[")) {
      name = m.path;
    } else {
      name = basename(m.path) + (m.perms.startsWith("rw") ? " (writable)" : "");
    }
    const g = groups.get(name) ?? { pss: 0, rss: 0 };
    g.pss += m.pss;
    g.rss += m.rss;
    groups.set(name, g);
  });
  return groups;
}

/** Lines of a table: each group whose PSS or RSS differs by at least `least` KiB, largest PSS difference first. */
export function mappingDiff(a, b, labels, least = 256) {
  const rows = [];
  for (const name of new Set([...a.keys(), ...b.keys()])) {
    const x = a.get(name) ?? { pss: 0, rss: 0 };
    const y = b.get(name) ?? { pss: 0, rss: 0 };
    if (Math.abs(x.pss - y.pss) >= least || Math.abs(x.rss - y.rss) >= least) rows.push({ name, x, y, diff: x.pss - y.pss });
  }
  rows.sort((p, q) => q.diff - p.diff);
  const kib = (v) => String(v).padStart(9);
  const out = [`${"KiB".padEnd(40)}${labels[0].padStart(9)}${"rss".padStart(9)}${labels[1].padStart(9)}${"rss".padStart(9)}${"diff".padStart(9)}`];
  for (const r of rows) out.push(`${r.name.slice(0, 39).padEnd(40)}${kib(r.x.pss)}${kib(r.x.rss)}${kib(r.y.pss)}${kib(r.y.rss)}${kib(r.diff)}`);
  const total = (g) => [...g.values()].reduce((t, v) => t + v.pss, 0);
  out.push(`${"total".padEnd(40)}${kib(total(a))}${"".padStart(9)}${kib(total(b))}${"".padStart(9)}${kib(total(a) - total(b))}`);
  return out;
}
