// What a shell is running, read from the system's process table: at its
// prompt the shell's own process group holds the terminal; a command it
// started holds it with a group of its own, named by that process's command
// line. Read through the file commands, as the table is made of files.

import { base64Bytes } from "../files/bytes";
import { call } from "../platform/commands";

/** Longest command shown in a question; a longer one is cut with "…". */
const SHOWN_CHARS = 80;

/** The terminal's foreground process group from a "/proc/<pid>/stat" text. */
export function foregroundGroup(stat: string): number | undefined {
  // The program's name sits in parentheses and may hold blanks or parentheses itself.
  const end = stat.lastIndexOf(")");
  if (end < 0) return undefined;
  const fields = stat
    .slice(end + 1)
    .trim()
    .split(/\s+/);
  // state, parent, group, session, terminal, then the terminal's foreground group.
  const group = Number(fields[5]);
  return Number.isInteger(group) && group > 0 ? group : undefined;
}

/** A "/proc/<pid>/cmdline" (arguments ended by zero bytes) as one line, cut when long. */
export function commandLine(bytes: Uint8Array): string {
  const line = new TextDecoder("utf-8", { fatal: false })
    .decode(bytes)
    .split("\0")
    .filter((a) => a !== "")
    .join(" ")
    .trim();
  const chars = [...line];
  return chars.length > SHOWN_CHARS ? `${chars.slice(0, SHOWN_CHARS - 1).join("")}…` : line;
}

/**
 * The command the shell of `pid` runs in its terminal now, or undefined when
 * it waits at its prompt or cannot be read (the shell has ended).
 */
export async function runningCommand(pid: number): Promise<string | undefined> {
  const stat = await call("fs_read", { path: `/proc/${pid}/stat` }).catch(() => undefined);
  const group = stat?.text ? foregroundGroup(stat.text) : undefined;
  if (group === undefined || group === pid) return undefined;
  const line = await call("fs_read_bytes", { path: `/proc/${group}/cmdline`, maxBytes: 4096 })
    .then((r) => commandLine(base64Bytes(r.base64)))
    .catch(() => "");
  if (line) return line;
  const name = await call("fs_read", { path: `/proc/${group}/comm` }).catch(() => undefined);
  return name?.text?.trim() || String(group);
}
