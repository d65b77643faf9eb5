// A double of the workspace commands over an in-memory folder tree, recording
// every call; fs_watch keeps the handler so a test can push batches.
import type { IpcChannel } from "../src/platform/bridge";
import type { FsEntry, GitStatus, WatchBatch } from "../src/platform/commands";
import type { ChannelMaker, WorkspaceCall } from "../src/files/calls";
import { b64 } from "./helpers";

export interface FakeFile {
  text: string;
  mtime: number;
}

export class WorkspaceDouble {
  readonly calls: { name: string; args: Record<string, unknown> }[] = [];
  readonly dirs = new Map<string, FsEntry[]>();
  readonly files = new Map<string, FakeFile>();
  /** Paths that exist for fs_stat (".git" markers and the like). */
  readonly present = new Set<string>();
  git: GitStatus | null | Error = null;
  failures: Partial<Record<string, string>> = {};
  watchHandler: ((batch: WatchBatch) => void) | undefined;
  /** Every watch started, by root, with its options. */
  readonly watches = new Map<string, { handler: (batch: WatchBatch) => void; recursive: unknown }>();
  /** Each watch gets an id of its own ("w1", "w2", ...) instead of always "w1". */
  distinctWatchIds = false;
  private watchCount = 0;
  /** Runs inside fs_write_checked before the check: an agent writing at the worst moment. */
  beforeWrite: (() => void) | undefined;
  private clock = 1000;

  readonly call: WorkspaceCall = (async (name: string, args: Record<string, unknown>) => {
    this.calls.push({ name, args });
    const failure = this.failures[name];
    if (failure !== undefined) throw new Error(failure);
    switch (name) {
      case "fs_list": {
        const entries = this.dirs.get(String(args.dir));
        if (!entries) throw new Error(`${String(args.dir)}: No such file or directory (os error 2)`);
        return entries;
      }
      case "fs_stat": {
        const path = String(args.path);
        const file = this.files.get(path);
        if (file) return { size: file.text.length, mtime: file.mtime };
        if (this.present.has(path) || this.dirs.has(path)) return { size: 0, mtime: 1 };
        throw new Error(`${path}: No such file or directory (os error 2)`);
      }
      case "fs_read_bytes": {
        const path = String(args.path);
        const file = this.files.get(path);
        if (!file) throw new Error(`${path}: No such file or directory (os error 2)`);
        const size = Buffer.byteLength(file.text);
        if (size > Number(args.maxBytes)) throw new Error(`${path}: ${size} bytes is over the ${String(args.maxBytes)}-byte limit`);
        return { base64: b64(file.text), size, mtime: file.mtime };
      }
      case "fs_write_checked": {
        this.beforeWrite?.();
        const path = String(args.path);
        const file = this.files.get(path);
        if (file && args.force !== true && args.expectedMtime != null && file.mtime !== args.expectedMtime) {
          return { conflict: true, mtime: file.mtime };
        }
        const mtime = this.tick();
        this.files.set(path, { text: String(args.text), mtime });
        return { conflict: false, mtime };
      }
      case "fs_watch":
        this.watchHandler = (args.onEvent as unknown as { handler: (b: WatchBatch) => void }).handler;
        this.watches.set(String(args.root), { handler: this.watchHandler, recursive: args.recursive });
        return { watchId: this.distinctWatchIds ? `w${++this.watchCount}` : "w1" };
      case "fs_unwatch":
        return null;
      case "git_status":
        if (this.git instanceof Error) throw this.git;
        return this.git;
      case "git_diff_file":
        return `diff of ${String(args.path)}`;
    }
    throw new Error(`unexpected ${name}`);
  }) as WorkspaceCall;

  readonly channel: ChannelMaker = (handler) => ({ handler, close: () => {} }) as unknown as IpcChannel<WatchBatch>;

  tick(): number {
    this.clock += 1000;
    return this.clock;
  }

  /** Another program writes the file. */
  writeOutside(path: string, text: string): void {
    this.files.set(path, { text, mtime: this.tick() });
  }

  named(name: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  reset(): void {
    this.calls.length = 0;
  }
}

export function entry(dir: string, name: string, isDir = false): FsEntry {
  return { name, path: `${dir}/${name}`, isDir, size: 0, mtime: 0, ignored: false };
}

export const settle = async (n = 20) => {
  for (let i = 0; i < n; i++) await Promise.resolve();
};
