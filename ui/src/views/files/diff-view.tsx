// The diff views: a diff as text (git's, or an edit's that no longer fits the
// file), an edit's two texts with "Aceitar" and "Reverter" per hunk, and the
// editor's comparison of the disk's text with its own.

import { EditorState, type ChangeSet, type Text } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { MergeView, unifiedMergeView } from "@codemirror/merge";
import { useEffect, useRef } from "preact/hooks";
import { diffLines } from "../../files/diff-text";
import type { HunkReverter } from "../../files/revert";
import { FILE_TEXTS as T } from "../../files/texts";
import { baseExtensions } from "./codemirror";

export function DiffTextView({ diff, error }: { diff: string | null; error?: string }) {
  if (error !== undefined)
    return (
      <div class="files-note error" role="alert">
        {T.diffFailed + error}
      </div>
    );
  if (diff === null) return <div class="files-note muted">{T.loading}</div>;
  if (diff === "") return <div class="files-note muted">{T.diffEmpty}</div>;
  return (
    <pre class="diff-text" data-view="diff-text">
      {diffLines(diff).map((line, i) => (
        <div key={i} class={`diff-line diff-${line.kind}`}>
          {line.text || " "}
        </div>
      ))}
    </pre>
  );
}

function controlButton(type: "accept" | "reject", action: (e: MouseEvent) => void): HTMLElement {
  const button = document.createElement("button");
  button.type = "button";
  button.className = `btn btn-sm${type === "reject" ? " btn-danger" : ""}`;
  button.dataset.action = type === "accept" ? "accept-hunk" : "revert-hunk";
  button.textContent = type === "accept" ? T.accept : T.revert;
  button.onmousedown = action;
  return button;
}

/**
 * Undo of one revert: its inverse, carried through the changes the view saw
 * after it (other reverts that went ahead meanwhile).
 */
class ChangeLog {
  private changes: ChangeSet[] = [];
  record(changes: ChangeSet): void {
    this.changes.push(changes);
  }
  mark(): number {
    return this.changes.length;
  }
  undoFrom(index: number, startDoc: Text): ChangeSet | undefined {
    const own = this.changes[index];
    if (!own) return undefined;
    let inverse = own.invert(startDoc);
    for (const later of this.changes.slice(index + 1)) inverse = inverse.map(later);
    return inverse;
  }
}

export function MergeDiffView({ oldText, newText, reverter }: { oldText: string; newText: string; reverter: HunkReverter }) {
  const host = useRef<HTMLDivElement>(null);
  const message = reverter.message.value;
  useEffect(() => {
    if (!host.current) return;
    const log = new ChangeLog();
    let view: EditorView | undefined = undefined;
    const onControl = (type: "accept" | "reject", action: (e: MouseEvent) => void) =>
      controlButton(type, (e) => {
        if (!view || type === "accept") {
          action(e);
          return;
        }
        const startDoc = view.state.doc;
        const index = log.mark();
        action(e);
        if (log.mark() === index) return;
        const current = view;
        void reverter.revert({
          text: () => current.state.doc.toString(),
          undo: () => {
            const inverse = log.undoFrom(index, startDoc);
            if (inverse) current.dispatch({ changes: inverse, userEvent: "revert.undo" });
          },
        });
      });
    view = new EditorView({
      parent: host.current,
      state: EditorState.create({
        doc: newText,
        extensions: [
          baseExtensions(true),
          EditorView.contentAttributes.of({ "aria-label": T.diffLabel }),
          unifiedMergeView({ original: oldText, mergeControls: onControl, gutter: true }),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) log.record(u.changes);
          }),
        ],
      }),
    });
    return () => view?.destroy();
  }, [oldText, newText, reverter]);
  return (
    <div class="merge" data-view="merge">
      {message && (
        <div class="banner" role="alert" data-message="revert">
          {message}
        </div>
      )}
      <div class="editor-host" ref={host} />
    </div>
  );
}

export function CompareView({ disk, buffer, onClose }: { disk: string; buffer: string; onClose: () => void }) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!host.current) return;
    const merge = new MergeView({
      parent: host.current,
      a: { doc: disk, extensions: [baseExtensions(true), EditorView.contentAttributes.of({ "aria-label": T.compareDisk })] },
      b: { doc: buffer, extensions: [baseExtensions(true), EditorView.contentAttributes.of({ "aria-label": T.compareBuffer })] },
    });
    return () => merge.destroy();
  }, [disk, buffer]);
  return (
    <div class="compare" data-view="compare">
      <div class="compare-head">
        <span class="muted">{T.compareDisk}</span>
        <span class="muted">{T.compareBuffer}</span>
        <button type="button" class="btn btn-ghost btn-sm" onClick={onClose}>
          {T.closeCompare}
        </button>
      </div>
      <div class="compare-host" ref={host} />
    </div>
  );
}
