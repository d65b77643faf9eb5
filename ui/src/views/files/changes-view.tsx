// The changes list: git's changed files grouped by folder, with the branch's
// distance to its upstream. A file opens its diff; nothing is diffed before.

import { Badge } from "../../design/components";
import { BranchIcon } from "../../design/icons";
import { changeGroups } from "../../files/changes";
import type { FileTree } from "../../files/tree";
import { FILE_TEXTS as T } from "../../files/texts";

export function ChangesView({ tree, onOpen }: { tree: FileTree; onOpen: (gitPath: string) => void }) {
  void tree.version.value;
  if (!tree.gitAnswered) return <div class="files-note muted">{T.noRepository}</div>;
  const groups = changeGroups(tree.gitFiles);
  return (
    <div class="changes">
      <div class="changes-head">
        {tree.branch && (
          <Badge icon={BranchIcon}>
            <span class="mono">{tree.branch}</span>
          </Badge>
        )}
        {tree.ahead > 0 && <Badge tone="accent">{T.ahead(tree.ahead)}</Badge>}
        {tree.behind > 0 && <Badge tone="warning">{T.behind(tree.behind)}</Badge>}
      </div>
      {groups.length === 0 && <div class="files-note muted">{T.noChanges}</div>}
      {groups.map((group) => (
        <div class="changes-group" key={group.folder}>
          <div class="changes-folder mono muted">{group.folder || T.rootFolder}</div>
          {group.files.map((file) => (
            <button type="button" class="list-row changes-file" key={`${file.path}\0${String(file.staged)}`} data-path={file.path} onClick={() => onOpen(file.path)}>
              <span class="tree-name">{file.name}</span>
              {file.staged && <span class="muted changes-staged">{T.staged}</span>}
              <Badge tone={file.status === "D" || file.status === "U" ? "danger" : file.status === "M" ? "warning" : "success"}>{file.status}</Badge>
            </button>
          ))}
        </div>
      ))}
    </div>
  );
}
