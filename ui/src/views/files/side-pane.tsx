// The files side pane of the conversation screen: the tree or the changes
// list of the shown conversation's folder, and the document opened from them.

import { useEffect, useRef } from "preact/hooks";
import { IconButton } from "../../design/components";
import { BackIcon, BranchIcon, CanvasIcon, CloseIcon, RefreshIcon, SidePaneIcon, WarningIcon } from "../../design/icons";
import { CANVAS_TEXTS } from "../../canvas/texts";
import { placeFileOnCanvas } from "../../canvas/pane";
import { FILE_TEXTS as T } from "../../files/texts";
import { lastName } from "../../files/paths";
import type { App } from "../../app/app";
import { useApp } from "../app-context";
import { folderPath } from "../format";
import { PaneToggle } from "../pane-toggle";
import { ChangesView } from "./changes-view";
import { DiffTextView, MergeDiffView } from "./diff-view";
import { FileEditor } from "./editor-view";
import { TreeView } from "./tree-view";
import "./files.css";

const PANE_ID = "files";
const DEFAULT_WIDTH = 300;
const MIN_WIDTH = 200;
const MAX_WIDTH = 720;

export function filesPaneSide(app: App): "left" | "right" {
  return app.store.prefs.value.panes?.[PANE_ID]?.side === "left" ? "left" : "right";
}

function paneWidth(app: App): number {
  const width = app.store.prefs.value.panes?.[PANE_ID]?.width;
  return typeof width === "number" && Number.isFinite(width) ? Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, width)) : DEFAULT_WIDTH;
}

export function FilesToggle() {
  const app = useApp();
  const cwd = app.store.activeTab.value?.state.value.cwd;
  return <PaneToggle pane="files" icon={SidePaneIcon} label={T.openPanel} open={app.filesPane.open.value} onToggle={() => app.filesPane.toggle(cwd || undefined)} />;
}

function Document() {
  const app = useApp();
  const ws = app.filesPane.workspace;
  const doc = ws.document.value;
  if (!doc) return null;
  const path = doc.kind === "editor" ? doc.session.path : doc.path;
  // Where the file is, read from the pane's folder (nothing more for a file at its top); the whole path on hover.
  const where = folderPath(path, ws.tree.value?.root, app.store.paths.value?.home);
  const close = async () => {
    if (await app.filesPane.leaveDocument()) ws.closeDocument();
  };
  return (
    <section class="files-doc" data-doc={doc.kind} data-path={path}>
      <header class="files-doc-head">
        <IconButton icon={BackIcon} label={T.back} onClick={close} />
        <span class="files-doc-name" title={path}>
          {lastName(path)}
        </span>
        {where !== lastName(path) && (
          <span class="files-doc-path mono muted" title={path}>
            {where}
          </span>
        )}
        {doc.kind === "editor" && app.store.activeTab.value && (
          <IconButton icon={CanvasIcon} label={CANVAS_TEXTS.placeFile} data={{ action: "place-on-canvas" }} onClick={() => placeFileOnCanvas(app, path)} />
        )}
        <IconButton icon={CloseIcon} label={T.closeEditor} onClick={close} />
      </header>
      <div class="files-doc-body">
        {doc.kind === "editor" && <FileEditor key={path} session={doc.session} />}
        {doc.kind === "diffText" && <DiffTextView diff={doc.diff} error={doc.error} />}
        {doc.kind === "merge" && <MergeDiffView oldText={doc.oldText} newText={doc.newText} reverter={doc.reverter} />}
      </div>
    </section>
  );
}

function Resizer({ side }: { side: "left" | "right" }) {
  const app = useApp();
  const start = useRef<{ x: number; width: number } | null>(null);
  const onDown = (e: PointerEvent) => {
    start.current = { x: e.clientX, width: paneWidth(app) };
    (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
  };
  const onMove = (e: PointerEvent) => {
    if (!start.current) return;
    const delta = (e.clientX - start.current.x) * (side === "right" ? -1 : 1);
    const width = Math.round(Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, start.current.width + delta)));
    const panes = app.store.prefs.peek().panes ?? {};
    app.store.setPrefs({ panes: { ...panes, [PANE_ID]: { ...panes[PANE_ID], side, width } } });
  };
  return <div class="files-resizer" role="separator" aria-orientation="vertical" onPointerDown={onDown} onPointerMove={onMove} onPointerUp={() => (start.current = null)} />;
}

export function FilesSide() {
  const app = useApp();
  const files = app.filesPane;
  const open = files.open.value;
  const cwd = app.store.activeTab.value?.state.value.cwd || undefined;
  useEffect(() => {
    files.sync(cwd);
  }, [open, cwd]);
  if (!open) return null;
  const ws = files.workspace;
  const tree = ws.tree.value;
  const side = filesPaneSide(app);
  const tab = ws.tab.value;
  const openFile = async (path: string) => {
    if (await files.leaveDocument()) ws.openFile(path);
  };
  const pane = (
    <aside class="files-pane" data-side={side} style={{ width: `${paneWidth(app)}px` }} key="pane">
      {side === "right" && <Resizer side={side} />}
      <div class="files-pane-inner">
        <header class="files-head">
          <div class="tabs files-tabs" role="tablist">
            {(["files", "changes"] as const).map((t) => (
              <button type="button" role="tab" key={t} class={`tab${tab === t ? " active" : ""}`} aria-selected={tab === t} data-tab={t} onClick={() => (ws.tab.value = t)}>
                {t === "files" ? T.tabFiles : T.tabChanges}
              </button>
            ))}
          </div>
          <div class="files-head-tools">
            <IconButton icon={RefreshIcon} label={T.refresh} data={{ action: "refresh-files" }} onClick={() => void tree?.refreshAll()} />
            <IconButton icon={CloseIcon} label={T.closePanel} onClick={() => files.toggle(cwd)} />
          </div>
        </header>
        {tree && <RootLine />}
        {tree?.watchFailed && (
          <div class="banner files-watch-failed" role="alert">
            <WarningIcon class="icon-sm" aria-hidden />
            <span>{T.watchFailed}</span>
            <button type="button" class="btn btn-sm" data-action="restart-files" onClick={() => void tree.restart()}>
              {T.refresh}
            </button>
          </div>
        )}
        {tree && tab === "files" && <TreeView key={tree.root} tree={tree} onOpen={openFile} />}
        {tree && tab === "changes" && (
          <ChangesView
            tree={tree}
            onOpen={(p) =>
              void files.leaveDocument().then(async (leave) => {
                if (leave) await ws.openGitDiff(p);
              })
            }
          />
        )}
      </div>
      {side === "left" && <Resizer side={side} />}
    </aside>
  );
  const doc = <Document key="doc" />;
  return side === "right" ? (
    <>
      {doc}
      {pane}
    </>
  ) : (
    <>
      {pane}
      {doc}
    </>
  );
}

function RootLine() {
  const tree = useApp().filesPane.workspace.tree.value;
  if (!tree) return null;
  void tree.version.value;
  return (
    <div class="files-root" title={tree.root}>
      <span class="files-root-name">{lastName(tree.root)}</span>
      {tree.branch && (
        <span class="files-branch muted" data-branch={tree.branch}>
          <BranchIcon class="icon-sm" aria-hidden />
          <span class="mono">{tree.branch}</span>
        </span>
      )}
    </div>
  );
}
