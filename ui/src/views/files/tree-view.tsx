// The folder tree of the files pane: only the rows in view are rendered (a
// folder of thousands of entries scrolls as fast as a short one).

import { memo } from "preact/compat";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { Badge } from "../../design/components";
import { ChevronDownIcon, ChevronRightIcon, FileIcon, FolderIcon } from "../../design/icons";
import { treeKeyAction } from "../../files/keys";
import type { FileTree, TreeRow } from "../../files/tree";
import { FILE_TEXTS as T } from "../../files/texts";
import { rowWindow } from "../windowing";

export const TREE_ROW_PX = 26;
const OVERSCAN_PX = 260;

const BADGE_TONE: Record<string, "warning" | "success" | "danger" | "accent"> = {
  M: "warning",
  A: "success",
  "?": "success",
  D: "danger",
  U: "danger",
  R: "accent",
  C: "accent",
};

declare global {
  interface Window {
    /** Set by the files benchmark: rows render as plain text (its floor). */
    __kestrunPlainTree?: boolean;
  }
}

// Rows keep their object between renders (the model caches them): a row that
// stays in view while scrolling is not rendered again.
const RowView = memo(function RowView({ row, selected }: { row: TreeRow; selected: boolean }) {
  const indent = { paddingLeft: `calc(var(--space-3) + ${row.depth} * 14px)` };
  if (window.__kestrunPlainTree) {
    return (
      <div class="tree-row" style={indent} data-path={row.kind === "entry" ? row.entry.path : undefined}>
        {row.kind === "entry" ? row.entry.name : row.kind === "note" ? row.text : T.more(row.hidden)}
      </div>
    );
  }
  if (row.kind === "note") {
    return (
      <div class={`tree-row tree-note${row.error ? " error" : " muted"}`} style={indent} role="treeitem" aria-selected={selected}>
        {row.text}
      </div>
    );
  }
  if (row.kind === "more") {
    return (
      <div class={`tree-row${selected ? " selected" : ""}`} style={indent} role="treeitem" aria-selected={selected}>
        <button type="button" class="btn btn-ghost btn-sm tree-more" data-action="more" data-key={row.key}>
          {T.more(Math.min(row.hidden, 200))}
        </button>
      </div>
    );
  }
  const { entry } = row;
  const Chevron = row.expanded ? ChevronDownIcon : ChevronRightIcon;
  const Kind = entry.isDir ? FolderIcon : FileIcon;
  return (
    <div
      class={`tree-row list-row${selected ? " selected" : ""}${entry.ignored ? " muted" : ""}`}
      style={indent}
      role="treeitem"
      aria-selected={selected}
      aria-expanded={entry.isDir ? row.expanded : undefined}
      data-path={entry.path}
      data-key={row.key}
      title={entry.path}
    >
      {entry.isDir ? <Chevron class="icon-sm tree-chevron" aria-hidden /> : <span class="tree-chevron" />}
      <Kind class="icon-sm tree-kind" aria-hidden />
      <span class="tree-name">{entry.name}</span>
      {row.badge && (
        <span class="tree-badge" data-badge={row.badge}>
          <Badge tone={BADGE_TONE[row.badge] ?? "neutral"}>{row.badge}</Badge>
        </span>
      )}
    </div>
  );
});

export function TreeView({ tree, onOpen }: { tree: FileTree; onOpen: (path: string) => void }) {
  void tree.version.value; // re-render on every change of the model
  const rows = tree.rows();
  const [selectedKey, setSelectedKey] = useState<string | undefined>(undefined);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(600);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setViewport(el.clientHeight || 600);
    measure();
    const observer = typeof ResizeObserver === "undefined" ? undefined : new ResizeObserver(measure);
    observer?.observe(el);
    return () => observer?.disconnect();
  }, []);
  const heights = useMemo(() => new Array<number>(rows.length).fill(TREE_ROW_PX), [rows.length]);
  const win = rowWindow(heights, scrollTop, viewport, OVERSCAN_PX);
  const selectedIndex = selectedKey === undefined ? -1 : rows.findIndex((r) => r.key === selectedKey);

  const act = (row: TreeRow) => {
    setSelectedKey(row.key);
    if (row.kind === "more") tree.showMore(row.folder);
    else if (row.kind === "entry") {
      if (row.entry.isDir) tree.toggle(row.key);
      else onOpen(row.key);
    }
  };

  const reveal = (index: number) => {
    const el = box.current;
    if (!el) return;
    const top = index * TREE_ROW_PX;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + TREE_ROW_PX > el.scrollTop + el.clientHeight) el.scrollTop = top + TREE_ROW_PX - el.clientHeight;
  };

  const onKey = (e: KeyboardEvent) => {
    const action = treeKeyAction(rows, selectedIndex < 0 ? 0 : selectedIndex, e.key);
    if (!action) return;
    e.preventDefault();
    switch (action.kind) {
      case "select":
        setSelectedKey(rows[action.index]!.key);
        reveal(action.index);
        break;
      case "expand":
        tree.expand(action.path);
        break;
      case "collapse":
        tree.collapse(action.path);
        break;
      case "open":
        onOpen(action.path);
        break;
      case "more":
        tree.showMore(action.folder);
        break;
    }
  };

  return (
    <div
      class="tree"
      ref={box}
      role="tree"
      tabIndex={0}
      onKeyDown={onKey}
      onClick={(e) => {
        const key = (e.target as HTMLElement).closest<HTMLElement>("[data-key]")?.dataset.key;
        const row = key === undefined ? undefined : rows.find((r) => r.key === key);
        if (row) act(row);
      }}
      onScroll={(e) => {
        const el = e.currentTarget as HTMLDivElement;
        setScrollTop(el.scrollTop);
      }}
    >
      <div style={{ height: `${win.before}px` }} />
      {rows.slice(win.start, win.end).map((row, i) => (
        <RowView key={row.key} row={row} selected={win.start + i === selectedIndex} />
      ))}
      <div style={{ height: `${win.after}px` }} />
    </div>
  );
}
