// The composer's "/" menu: the agent's commands (its built-in ones are left
// out) and its skills as "skill:" + name, filtered as the user types.

import { isObject } from "../conversation/text";

export interface MenuCommand {
  name: string;
  aliases: string[];
  description: string;
  source: string;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

/** Merges the replies of get_available_commands and skills_list into one list, each name once. */
export function mergeCommands(commands: unknown, skills: unknown): MenuCommand[] {
  const out: MenuCommand[] = [];
  const add = (c: MenuCommand) => {
    if (c.name && !out.some((o) => o.name === c.name)) out.push(c);
  };
  for (const c of Array.isArray(commands) ? commands : []) {
    if (!isObject(c) || c.source === "builtin") continue;
    const aliases = Array.isArray(c.aliases) ? c.aliases.filter((a): a is string => typeof a === "string") : [];
    add({ name: str(c.name), aliases, description: str(c.description), source: str(c.source) });
  }
  for (const s of Array.isArray(skills) ? skills : []) {
    if (!isObject(s) || !str(s.name)) continue;
    add({ name: `skill:${str(s.name)}`, aliases: [], description: str(s.description), source: "skill" });
  }
  return out;
}

/** How well `query` matches `text` as a subsequence; undefined when it does not. Lower is better. */
function fuzzyScore(text: string, query: string): number | undefined {
  const t = text.toLowerCase();
  if (t.startsWith(query)) return 0;
  const at = t.indexOf(query);
  if (at >= 0) return 1 + at;
  let score = 100;
  let from = 0;
  for (const ch of query) {
    const i = t.indexOf(ch, from);
    if (i < 0) return undefined;
    score += i - from;
    from = i + 1;
  }
  return score;
}

/** The commands that match what follows the "/", best first (names before aliases, then by name). */
export function filterCommands(list: readonly MenuCommand[], query: string): MenuCommand[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...list];
  const scored: { c: MenuCommand; score: number }[] = [];
  for (const c of list) {
    const scores = [fuzzyScore(c.name, q), ...c.aliases.map((a) => fuzzyScore(a, q))].filter((s): s is number => s !== undefined);
    if (scores.length) scored.push({ c, score: Math.min(...scores) });
  }
  return scored.sort((a, b) => a.score - b.score || a.c.name.localeCompare(b.c.name)).map((s) => s.c);
}

/** The text after "/" while the composer holds a single command being typed; undefined otherwise. */
export function menuQuery(text: string): string | undefined {
  const m = /^\/(\S*)$/.exec(text);
  return m ? m[1] : undefined;
}

type Ask = (type: "get_available_commands" | "skills_list") => Promise<unknown>;

/** Asks both lists (from the conversation's engine, else the control engine); a list that fails counts as empty. */
export async function loadCommands(ask: Ask): Promise<MenuCommand[]> {
  const [commands, skills] = await Promise.all([
    ask("get_available_commands").then(
      (r) => (isObject(r) ? r.commands : undefined),
      () => undefined,
    ),
    ask("skills_list").then(
      (r) => (isObject(r) ? r.skills : undefined),
      () => undefined,
    ),
  ]);
  return mergeCommands(commands, skills);
}
