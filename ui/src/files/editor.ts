// One file open in the editor: reading it with its modification time, saving
// with a conflict check, and what happens when the file changes on disk.
// The text itself lives in the editor view; the session reaches it through
// the buffer the view attaches.

import { signal } from "@preact/signals";
import type { WatchBatch } from "../platform/commands";
import { errorText } from "../platform/errors";
import { decodeText, isOverLimit, TEXT_LIMIT, textForm, textOfForm, toLf, type LineEnding, type TextForm } from "./bytes";
import { nativeCall, type WorkspaceCall } from "./calls";
import { pathKey } from "./paths";

export interface EditorBuffer {
  getText(): string;
  /** Replaces the whole text (a reload); the view keeps the cursor where it can. */
  setText(text: string): void;
}

export type EditorPhase = "loading" | "ready" | "binary" | "notUtf8" | "tooLarge" | "failed";

export interface EditorStatus {
  phase: EditorPhase;
  /** The failure text when phase is "failed", or of the last save. */
  error?: string;
  dirty: boolean;
  saving: boolean;
  /** A save was refused: the file changed on disk since it was read. */
  conflict: boolean;
  /** A watch batch touched the file while it had unsaved edits. */
  changedOnDisk: boolean;
  /** Disk text against the buffer, while the user compares them. */
  compare?: { disk: string; buffer: string };
  savedAt?: number;
}

const INITIAL: EditorStatus = { phase: "loading", dirty: false, saving: false, conflict: false, changedOnDisk: false };

export class EditorSession {
  readonly status = signal<EditorStatus>(INITIAL);
  readonly path: string;
  /** The text as last read or saved (line breaks as "\n"). */
  private savedText = "";
  private mtime = 0;
  /** The file's byte-order mark and line endings, put back on save. */
  private form: TextForm = textForm("", false).form;
  private buffer: EditorBuffer | undefined;
  private readonly call: WorkspaceCall;

  constructor(path: string, options: { call?: WorkspaceCall } = {}) {
    this.path = pathKey(path);
    this.call = options.call ?? nativeCall;
  }

  private set(patch: Partial<EditorStatus>): void {
    this.status.value = { ...this.status.peek(), ...patch };
  }

  /** The ending new lines get (the file's commonest). */
  get lineEnding(): LineEnding {
    return this.form.usual === "\r\n" ? "\r\n" : "\n";
  }

  /** The text first shown: null until the file was read as text. */
  get text(): string | null {
    return this.status.peek().phase === "ready" ? this.savedText : null;
  }

  /** Unsaved text kept while no view shows the file (the pane was closed). */
  private detachedText: string | undefined;

  attach(buffer: EditorBuffer | undefined): void {
    if (buffer === undefined && this.buffer !== undefined && this.status.peek().dirty) this.detachedText = this.buffer.getText();
    if (buffer !== undefined) this.detachedText = undefined;
    this.buffer = buffer;
  }

  /** The text a view showing the file starts from: the unsaved text, else the file's. */
  get viewText(): string {
    return this.detachedText ?? this.savedText;
  }

  /** Reads the file; text and modification time come from one stat. */
  async open(): Promise<void> {
    this.set({ ...INITIAL });
    if (await this.readText()) this.set({ phase: "ready" });
  }

  /** Takes the file's text as the saved text; false when it is not text or could not be read (the phase tells). */
  private async readText(): Promise<boolean> {
    const read = await this.read();
    if (read === undefined) return false;
    if (read.text === null) {
      this.set({ phase: "binary" });
      return false;
    }
    // Bytes that are not UTF-8 would be written back as replacement characters.
    if (!read.exact) {
      this.set({ phase: "notUtf8" });
      return false;
    }
    this.take(read.text, read.bom, read.mtime);
    return true;
  }

  private async read(): Promise<{ text: string | null; bom: boolean; exact: boolean; mtime: number } | undefined> {
    try {
      const bytes = await this.call("fs_read_bytes", { path: this.path, maxBytes: TEXT_LIMIT });
      const decoded = decodeText(bytes.base64);
      return { text: decoded.text, bom: decoded.bom, exact: decoded.exact, mtime: bytes.mtime };
    } catch (err) {
      const message = errorText(err);
      if (isOverLimit(message)) this.set({ phase: "tooLarge" });
      else this.set({ phase: "failed", error: message });
      return undefined;
    }
  }

  private take(diskText: string, bom: boolean, mtime: number): void {
    const { text, form } = textForm(diskText, bom);
    this.form = form;
    this.savedText = text;
    this.mtime = mtime;
  }

  /** The view reports every change of its text. */
  edited(): void {
    const dirty = this.buffer !== undefined && toLf(this.buffer.getText()) !== this.savedText;
    if (dirty !== this.status.peek().dirty) this.set({ dirty });
  }

  /** Ctrl+S: writes only when the file is still as read; a conflict keeps the buffer. */
  save(force = false): Promise<boolean> {
    return this.write(force);
  }

  /** The third way out of a conflict: write the buffer over the disk's text. */
  overwrite(): Promise<boolean> {
    return this.write(true);
  }

  private async write(force: boolean): Promise<boolean> {
    if (!this.buffer || this.status.peek().phase !== "ready" || this.status.peek().saving) return false;
    const text = toLf(this.buffer.getText());
    this.set({ saving: true, error: undefined });
    try {
      const outcome = await this.call("fs_write_checked", {
        path: this.path,
        text: textOfForm(text, this.form),
        expectedMtime: this.mtime,
        force: force || null,
      });
      if (outcome.conflict) {
        this.set({ saving: false, conflict: true });
        return false;
      }
      this.form = textForm(textOfForm(text, this.form), this.form.bom).form;
      this.savedText = text;
      this.mtime = outcome.mtime;
      this.set({ saving: false, conflict: false, changedOnDisk: false, compare: undefined, savedAt: Date.now() });
      this.edited();
      return true;
    } catch (err) {
      this.set({ saving: false, error: errorText(err) });
      return false;
    }
  }

  /** Throws the edits away and shows the file as it is on disk now. */
  async reload(): Promise<void> {
    if (!(await this.readText())) return;
    this.buffer?.setText(this.savedText);
    this.set({ phase: "ready", conflict: false, changedOnDisk: false, compare: undefined, dirty: false, error: undefined });
  }

  /** Puts the disk's text beside the buffer. */
  async compare(): Promise<void> {
    try {
      const bytes = await this.call("fs_read_bytes", { path: this.path, maxBytes: TEXT_LIMIT });
      const disk = decodeText(bytes.base64).text ?? "";
      this.set({ compare: { disk: toLf(disk), buffer: toLf(this.buffer?.getText() ?? "") } });
    } catch (err) {
      this.set({ error: errorText(err) });
    }
  }

  closeCompare(): void {
    this.set({ compare: undefined });
  }

  /**
   * A watch batch of the panel: a clean file follows the disk, a dirty one
   * shows the bar. Our own saves come back as batches too: an unchanged
   * modification time tells them apart.
   */
  async onWatch(batch: WatchBatch): Promise<void> {
    if (this.status.peek().phase !== "ready") return;
    if (!batch.paths.some((p) => pathKey(p) === this.path)) return;
    let mtime: number | undefined;
    try {
      mtime = (await this.call("fs_stat", { path: this.path })).mtime;
    } catch {
      mtime = undefined;
    }
    if (mtime === this.mtime) return;
    if (this.status.peek().dirty) this.set({ changedOnDisk: true });
    else await this.reload();
  }
}
