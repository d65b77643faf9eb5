// The tree's keys: arrows move, Right opens a folder or steps into it, Left
// closes it or steps out to its parent, Enter opens a file or toggles a folder.
import type { TreeRow } from "./tree";

export type TreeAction = { kind: "select"; index: number } | { kind: "expand"; path: string } | { kind: "collapse"; path: string } | { kind: "open"; path: string } | { kind: "more"; folder: string };

export function treeKeyAction(rows: readonly TreeRow[], index: number, key: string): TreeAction | undefined {
  if (rows.length === 0) return undefined;
  const at = Math.min(Math.max(index, 0), rows.length - 1);
  const row = rows[at]!;
  switch (key) {
    case "ArrowDown":
      return { kind: "select", index: Math.min(at + 1, rows.length - 1) };
    case "ArrowUp":
      return { kind: "select", index: Math.max(at - 1, 0) };
    case "Home":
      return { kind: "select", index: 0 };
    case "End":
      return { kind: "select", index: rows.length - 1 };
    case "ArrowRight":
      if (row.kind !== "entry" || !row.entry.isDir) return undefined;
      if (!row.expanded) return { kind: "expand", path: row.key };
      return at + 1 < rows.length && rows[at + 1]!.depth > row.depth ? { kind: "select", index: at + 1 } : undefined;
    case "ArrowLeft": {
      if (row.kind === "entry" && row.entry.isDir && row.expanded) return { kind: "collapse", path: row.key };
      for (let i = at - 1; i >= 0; i--) {
        const above = rows[i]!;
        if (above.kind === "entry" && above.depth < row.depth) return { kind: "select", index: i };
      }
      return undefined;
    }
    case "Enter":
      if (row.kind === "more") return { kind: "more", folder: row.folder };
      if (row.kind !== "entry") return undefined;
      if (row.entry.isDir) return row.expanded ? { kind: "collapse", path: row.key } : { kind: "expand", path: row.key };
      return { kind: "open", path: row.key };
  }
  return undefined;
}
