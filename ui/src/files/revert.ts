// Writing back a reverted hunk of a diff view. The view applies the inverse
// change itself; this controller checks that the file is still what the view
// last knew and writes the new text with a conflict check, so an agent write
// that lands between the read and the write is never overwritten.

import { signal } from "@preact/signals";
import { errorText } from "../platform/errors";
import { decodeText, lineEndingOf, TEXT_LIMIT, toLf, withLineEnding, type LineEnding } from "./bytes";
import { nativeCall, type WorkspaceCall } from "./calls";
import { FILE_TEXTS as T } from "./texts";

export interface RevertStep {
  /** The view's whole text now (read when the write happens, after earlier reverts settled). */
  text: () => string;
  /** Puts the view back as it was before this revert. */
  undo: () => void;
}

export class HunkReverter {
  /** The message shown over the view; null when there is none. */
  readonly message = signal<string | null>(null);
  private known: string;
  private readonly ending: LineEnding;
  private readonly call: WorkspaceCall;
  private queue: Promise<unknown> = Promise.resolve();

  constructor(
    readonly path: string,
    /** The file's text the view started from (its "new" side). */
    startText: string,
    options: { call?: WorkspaceCall; onWritten?: (text: string) => void } = {},
  ) {
    this.known = toLf(startText);
    this.ending = lineEndingOf(startText);
    this.call = options.call ?? nativeCall;
    this.onWritten = options.onWritten;
  }

  private readonly onWritten: ((text: string) => void) | undefined;

  /** The text the file had when the view last knew it (line breaks as "\n"). */
  get knownText(): string {
    return this.known;
  }

  /** One revert at a time: each waits for the one before it. Resolves true when written. */
  revert(step: RevertStep): Promise<boolean> {
    const run = this.queue.then(() => this.writeBack(step));
    this.queue = run.catch(() => {});
    return run;
  }

  private async writeBack(step: RevertStep): Promise<boolean> {
    let mtime: number;
    try {
      const read = await this.call("fs_read_bytes", { path: this.path, maxBytes: TEXT_LIMIT });
      const disk = decodeText(read.base64);
      if (disk.text === null || toLf(disk.text) !== this.known) return this.cancel(step, T.changedOnDisk);
      mtime = read.mtime;
    } catch (err) {
      return this.cancel(step, T.revertFailed + errorText(err));
    }
    const next = toLf(step.text());
    try {
      const outcome = await this.call("fs_write_checked", {
        path: this.path,
        text: withLineEnding(next, this.ending),
        expectedMtime: mtime,
      });
      if (outcome.conflict) return this.cancel(step, T.changedOnDisk);
    } catch (err) {
      return this.cancel(step, T.revertFailed + errorText(err));
    }
    this.known = next;
    this.message.value = null;
    this.onWritten?.(next);
    return true;
  }

  private cancel(step: RevertStep, text: string): false {
    step.undo();
    this.message.value = text;
    return false;
  }
}
