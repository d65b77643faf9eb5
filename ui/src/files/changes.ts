// The changes list's grouping: git's files under their folders (relative to
// the repository's top), folders in name order, files in git's order.
import type { GitFileChange } from "../platform/commands";

export interface ChangeGroup {
  folder: string;
  files: (GitFileChange & { name: string })[];
}

export function changeGroups(files: readonly GitFileChange[]): ChangeGroup[] {
  const groups = new Map<string, ChangeGroup>();
  for (const file of files) {
    const path = file.path.replace(/\\/g, "/");
    const cut = path.lastIndexOf("/");
    const folder = cut < 0 ? "" : path.slice(0, cut);
    let group = groups.get(folder);
    if (!group) groups.set(folder, (group = { folder, files: [] }));
    group.files.push({ ...file, name: path.slice(cut + 1) });
  }
  return [...groups.values()].sort((a, b) => (a.folder < b.folder ? -1 : a.folder > b.folder ? 1 : 0));
}
