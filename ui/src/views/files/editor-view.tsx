// A file in the editor. Ctrl+S saves with a conflict check; a conflict or a
// change on disk while edited shows a bar with the ways out.

import { Compartment, EditorState } from "@codemirror/state";
import { EditorView, keymap } from "@codemirror/view";
import { useEffect, useId, useRef } from "preact/hooks";
import { EmptyState } from "../../design/components";
import { FileIcon, SaveIcon, WarningIcon } from "../../design/icons";
import type { EditorPhase, EditorSession } from "../../files/editor";
import { FILE_TEXTS as T } from "../../files/texts";
import { baseExtensions, fileIndentation, loadLanguage } from "./codemirror";
import { CompareView } from "./diff-view";

function Buffer({ session, autoFocus }: { session: EditorSession; autoFocus: boolean }) {
  const host = useRef<HTMLDivElement>(null);
  const hint = useId();
  useEffect(() => {
    if (!host.current) return;
    const language = new Compartment();
    const view = new EditorView({
      parent: host.current,
      state: EditorState.create({
        doc: session.viewText,
        extensions: [
          keymap.of([{ key: "Mod-s", preventDefault: true, run: () => (void session.save(), true) }]),
          baseExtensions(false),
          fileIndentation(session.viewText, session.path),
          // Tab indents here, as in code editors; the description tells the way out.
          EditorView.contentAttributes.of({ "aria-label": T.editorLabel(session.path.slice(session.path.lastIndexOf("/") + 1)), "aria-describedby": hint }),
          language.of([]),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) session.edited();
          }),
        ],
      }),
    });
    session.attach({
      getText: () => view.state.doc.toString(),
      setText: (text) => {
        const head = Math.min(view.state.selection.main.head, text.length);
        view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text }, selection: { anchor: head } });
      },
    });
    loadLanguage(view, language, session.path);
    if (autoFocus) view.focus();
    return () => {
      session.attach(undefined);
      view.destroy();
    };
  }, [session]);
  return (
    <>
      <span id={hint} class="sr-only">
        {T.editorKeys}
      </span>
      <div class="editor-host" ref={host} />
    </>
  );
}

/** Files the editor does not open, and why. */
const NOTES: Partial<Record<EditorPhase, string>> = { binary: T.binary, notUtf8: T.notUtf8, tooLarge: T.tooLarge };

/** A file in the editor; `autoFocus` false leaves the focus where it is (files on a board). */
export function FileEditor({ session, autoFocus = true }: { session: EditorSession; autoFocus?: boolean }) {
  const s = session.status.value;
  if (s.phase === "loading") return <div class="files-note muted">{T.loading}</div>;
  const note = NOTES[s.phase];
  if (note)
    return (
      <EmptyState icon={FileIcon} title={session.path.slice(session.path.lastIndexOf("/") + 1)}>
        {note}
      </EmptyState>
    );
  if (s.phase === "failed")
    return (
      <div class="files-note error" role="alert">
        {T.openFailed + (s.error ?? "")}
      </div>
    );
  const bar = s.conflict ? T.conflict : s.changedOnDisk ? T.changedWhileDirty : undefined;
  return (
    <div class="editor" data-dirty={s.dirty ? "" : undefined}>
      <div class="editor-tools">
        <span class="muted editor-state">{s.saving ? "…" : s.dirty ? T.unsavedMark : s.savedAt ? T.saved : ""}</span>
        <button type="button" class="btn btn-sm" data-action="save" disabled={!s.dirty || s.saving} onClick={() => void session.save()}>
          <SaveIcon class="icon-sm" aria-hidden />
          {T.save} <span class="kbd">Ctrl+S</span>
        </button>
      </div>
      {bar && (
        <div class="banner editor-bar" role="alert" data-bar={s.conflict ? "conflict" : "changed"}>
          <WarningIcon class="icon-sm" aria-hidden />
          <span class="editor-bar-text">{bar}</span>
          <button type="button" class="btn btn-sm" data-action="reload" onClick={() => void session.reload()}>
            {T.reload}
          </button>
          <button type="button" class="btn btn-sm" data-action="compare" onClick={() => void session.compare()}>
            {T.compare}
          </button>
          <button type="button" class="btn btn-sm btn-danger" data-action="overwrite" onClick={() => void session.overwrite()}>
            {T.overwrite}
          </button>
        </div>
      )}
      {s.error && (
        <div class="files-note error" role="alert">
          {T.saveFailed + s.error}
        </div>
      )}
      {s.compare && <CompareView disk={s.compare.disk} buffer={s.compare.buffer} onClose={() => session.closeCompare()} />}
      <Buffer session={session} autoFocus={autoFocus} />
    </div>
  );
}
