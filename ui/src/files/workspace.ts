// What the files side pane shows for one folder: the tree, the changes list
// and the one document open beside them (a file in the editor, a git diff or
// an edit's two texts).

import { signal } from "@preact/signals";
import { errorText } from "../platform/errors";
import { decodeText, TEXT_LIMIT } from "./bytes";
import { nativeCall, nativeChannel, type ChannelMaker, type WorkspaceCall } from "./calls";
import { textBeforeDiff } from "./diff-text";
import { EditorSession } from "./editor";
import { joinPath, pathKey } from "./paths";
import { HunkReverter } from "./revert";
import { FileTree } from "./tree";

export type OpenDocument =
  | { kind: "editor"; session: EditorSession }
  | { kind: "diffText"; path: string; diff: string | null; error?: string }
  | { kind: "merge"; path: string; oldText: string; newText: string; reverter: HunkReverter };

export type PanelTab = "files" | "changes";

export class Workspace {
  readonly tree = signal<FileTree | undefined>(undefined);
  readonly document = signal<OpenDocument | null>(null);
  readonly tab = signal<PanelTab>("files");
  private readonly call: WorkspaceCall;
  private readonly channel: ChannelMaker;
  private unsubscribe: (() => void) | undefined;

  constructor(options: { call?: WorkspaceCall; channel?: ChannelMaker } = {}) {
    this.call = options.call ?? nativeCall;
    this.channel = options.channel ?? nativeChannel;
  }

  /** Shows `root` (stopping the watch of the folder shown before); undefined closes. */
  setRoot(root: string | undefined): void {
    const current = this.tree.peek();
    if (current && root !== undefined && current.root === root) return;
    current?.stop();
    if (root === undefined) {
      this.tree.value = undefined;
      return;
    }
    const tree = new FileTree({ root, call: this.call, channel: this.channel });
    this.tree.value = tree;
    void tree.start();
  }

  close(): void {
    this.setRoot(undefined);
    this.unsubscribe?.();
    this.unsubscribe = undefined;
  }

  /** Whether the open editor holds edits not written yet. */
  hasUnsavedEdits(): boolean {
    const doc = this.document.peek();
    return doc?.kind === "editor" && doc.session.status.peek().dirty;
  }

  openFile(path: string): void {
    const session = new EditorSession(path, { call: this.call });
    this.show({ kind: "editor", session });
    const tree = this.tree.peek();
    if (tree) this.unsubscribe = tree.onBatch((batch) => void session.onWatch(batch));
    void session.open();
  }

  /** A changed file of the changes list: its git diff as text; nothing runs before this. */
  async openGitDiff(path: string): Promise<void> {
    const tree = this.tree.peek();
    if (!tree) return;
    const absolute = tree.gitPath(path);
    this.show({ kind: "diffText", path: absolute, diff: null });
    try {
      const diff = await this.call("git_diff_file", { root: tree.root, path: absolute });
      this.replaceIfShown(absolute, { kind: "diffText", path: absolute, diff });
    } catch (err) {
      this.replaceIfShown(absolute, { kind: "diffText", path: absolute, diff: "", error: errorText(err) });
    }
  }

  /**
   * An edit of the agent: its two texts when the diff undoes cleanly on the
   * file as it is now, else the diff as text (without revert).
   */
  async openEditDiff(editedPath: string, diff: string): Promise<void> {
    const root = this.tree.peek()?.root;
    const path = editedPath.startsWith("/") || root === undefined ? pathKey(editedPath) : joinPath(root, editedPath);
    this.show({ kind: "diffText", path, diff });
    let now: string | null;
    try {
      now = decodeText((await this.call("fs_read_bytes", { path, maxBytes: TEXT_LIMIT })).base64).text;
    } catch {
      now = null;
    }
    const before = now === null ? undefined : textBeforeDiff(now, diff);
    if (now === null || before === undefined) return;
    const reverter = new HunkReverter(path, now, { call: this.call });
    this.replaceIfShown(path, { kind: "merge", path, oldText: before, newText: now, reverter });
  }

  closeDocument(): void {
    this.show(null);
  }

  private show(doc: OpenDocument | null): void {
    this.unsubscribe?.();
    this.unsubscribe = undefined;
    this.document.value = doc;
  }

  private replaceIfShown(path: string, doc: OpenDocument): void {
    const shown = this.document.peek();
    if (shown && shown.kind !== "editor" && shown.path === path) this.document.value = doc;
  }
}
