// Rebuilding the old side of an edit from the file as it is now and the
// unified diff the edit tool returned: the diff applied backwards.
import { applyPatch, reversePatch, parsePatch } from "diff";
import { toLf } from "./bytes";

/** The text before the edit, or undefined when the diff does not fit the file. */
export function textBeforeDiff(current: string, diff: string): string | undefined {
  let patches;
  try {
    patches = parsePatch(toLf(diff));
  } catch {
    return undefined;
  }
  if (patches.length !== 1 || patches[0]!.hunks.length === 0) return undefined;
  const result = applyPatch(toLf(current), reversePatch(patches[0]!));
  return result === false ? undefined : result;
}

export type DiffLineKind = "add" | "remove" | "hunk" | "meta" | "context";

/** Each line of a unified diff with its kind, for the read-only diff-text view. */
export function diffLines(diff: string): { kind: DiffLineKind; text: string }[] {
  const lines = toLf(diff).split("\n");
  if (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
  return lines.map((text) => {
    if (text.startsWith("+++") || text.startsWith("---") || text.startsWith("diff ") || text.startsWith("index ")) return { kind: "meta", text };
    if (text.startsWith("@@")) return { kind: "hunk", text };
    if (text.startsWith("+")) return { kind: "add", text };
    if (text.startsWith("-")) return { kind: "remove", text };
    return { kind: "context", text };
  });
}
