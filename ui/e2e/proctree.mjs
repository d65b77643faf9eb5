// A process and its descendants from /proc: who they are, and their
// proportional set size (PSS, from smaps_rollup), grouped by role.
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";

/** {pid, ppid, comm} of every process that can still be read. */
function allProcesses() {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const comm = stat.slice(stat.indexOf("(") + 1, close);
      const fields = stat.slice(close + 2).split(" ");
      if (fields[0] === "Z") continue;
      out.push({ pid: Number(name), ppid: Number(fields[1]), comm });
    } catch {
      // Ended while we looked.
    }
  }
  return out;
}

/** The root and every living descendant. */
export function processTree(root) {
  const all = allProcesses();
  const children = new Map();
  for (const p of all) {
    if (!children.has(p.ppid)) children.set(p.ppid, []);
    children.get(p.ppid).push(p);
  }
  const self = all.find((p) => p.pid === root);
  if (!self) return [];
  const tree = [self];
  for (let i = 0; i < tree.length; i++) tree.push(...(children.get(tree[i].pid) ?? []));
  return tree;
}

/**
 * PSS of one process in KiB, or 0 when it cannot be read. `field` may name
 * another line of smaps_rollup, e.g. "Pss_Anon": the process's own memory,
 * which unlike the shared pages of libraries does not change when other
 * programs that map the same libraries start or end.
 */
export function pssKiB(pid, field = "Pss") {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

export const ROLES = ["program", "web", "network", "agents", "other"];

/** The role of a process of the tree: the root is the program. */
export function roleOf(p, root) {
  if (p.pid === root) return "program";
  if (p.comm.startsWith("WebKitWebProces")) return "web";
  if (p.comm.startsWith("WebKitNetworkPr")) return "network";
  if (p.comm === "brel") return "agents";
  return "other";
}

/** PSS (or another smaps_rollup `field`) by role and in total, in KiB. */
export function treePss(root, field = "Pss") {
  const sum = Object.fromEntries(ROLES.map((r) => [r, 0]));
  for (const p of processTree(root)) sum[roleOf(p, root)] += pssKiB(p.pid, field);
  sum.tree = ROLES.reduce((t, r) => t + sum[r], 0);
  return sum;
}

/** The agent processes among the root's descendants. */
export function agentPids(root) {
  return processTree(root)
    .filter((p) => roleOf(p, root) === "agents")
    .map((p) => p.pid);
}

let ticksPerSecond;

/** Processor time (user and system) by role, in seconds, of the living processes of the tree. */
export function treeCpuSeconds(root) {
  ticksPerSecond ??= Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim()) || 100;
  const sum = Object.fromEntries(ROLES.map((r) => [r, 0]));
  for (const p of processTree(root)) {
    try {
      const stat = readFileSync(`/proc/${p.pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      // utime and stime: fields 14 and 15 of the line, 12 and 13 after the name.
      sum[roleOf(p, root)] += (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
    } catch {
      // Ended while we looked.
    }
  }
  return sum;
}
