// The files a board shows, each in the editor of the files pane: read with
// its modification time, saved with the conflict check, and kept current by
// one watch per folder that holds a shown file (only that folder, not what
// lies below it). The editors outlive the view, so unsaved edits survive a
// switch of tab; the watches run only while the board is shown, and a board
// shown again first checks its files against the disk.

import { signal } from "@preact/signals";
import type { WatchBatch } from "../platform/commands";
import type { IpcChannel } from "../platform/bridge";
import { nativeCall, nativeChannel, type ChannelMaker, type WorkspaceCall } from "../files/calls";
import { EditorSession } from "../files/editor";
import { parentKey, pathKey } from "../files/paths";

interface FolderWatch {
  channel: IpcChannel<WatchBatch>;
  watchId?: string;
  stopped: boolean;
}

export class BoardFiles {
  /** Bumped when files are taken up or let go, so views find their editors. */
  readonly version = signal(0);
  private readonly sessions = new Map<string, EditorSession>();
  private readonly watches = new Map<string, FolderWatch>();
  private readonly call: WorkspaceCall;
  private readonly makeChannel: ChannelMaker;
  private paused = true;

  constructor(options: { call?: WorkspaceCall; channel?: ChannelMaker } = {}) {
    this.call = options.call ?? nativeCall;
    this.makeChannel = options.channel ?? nativeChannel;
  }

  /** The editor of a shown file. */
  session(path: string): EditorSession | undefined {
    return this.sessions.get(pathKey(path));
  }

  /**
   * The board shows these files now: new ones are read, the folders that hold
   * them are watched, and files no longer shown are let go (unless they hold
   * unsaved edits, which stay until saved or the board goes).
   */
  show(paths: readonly string[]): void {
    const wanted = new Set(paths.map(pathKey));
    const resumed = this.paused;
    this.paused = false;
    const before = this.sessions.size;
    let added = false;
    for (const path of wanted) {
      if (this.sessions.has(path)) continue;
      const session = new EditorSession(path, { call: this.call });
      this.sessions.set(path, session);
      added = true;
      void session.open();
    }
    for (const [path, session] of [...this.sessions]) {
      if (!wanted.has(path) && !session.status.peek().dirty) this.sessions.delete(path);
    }
    if (added || this.sessions.size !== before) this.version.value = this.version.peek() + 1;
    const folders = new Set([...this.sessions.keys()].map((p) => parentKey(p) ?? "/"));
    for (const [folder, watch] of [...this.watches]) if (!folders.has(folder)) this.unwatch(folder, watch);
    for (const folder of folders) if (!this.watches.has(folder)) this.watch(folder);
    // Changes made while nobody watched: each file compares its time on disk.
    if (resumed) for (const session of this.sessions.values()) void session.onWatch({ kind: "modify", paths: [session.path] });
  }

  /** The board is no longer shown: its watches end; the editors stay. */
  pause(): void {
    this.paused = true;
    for (const [folder, watch] of [...this.watches]) this.unwatch(folder, watch);
  }

  /** Whether any shown file holds edits not written yet. */
  hasUnsavedEdits(): boolean {
    return [...this.sessions.values()].some((s) => s.status.peek().dirty);
  }

  /** The board goes: watches end and the editors are dropped. */
  dispose(): void {
    this.pause();
    this.sessions.clear();
    this.version.value = this.version.peek() + 1;
  }

  private watch(folder: string): void {
    const watch: FolderWatch = {
      channel: this.makeChannel((batch) => {
        if (!watch.stopped) this.onBatch(folder, batch);
      }),
      stopped: false,
    };
    this.watches.set(folder, watch);
    this.call("fs_watch", { root: folder, recursive: false, onEvent: watch.channel }).then(
      (reply) => {
        if (watch.stopped) this.call("fs_unwatch", { watchId: reply.watchId }).catch(() => {});
        else watch.watchId = reply.watchId;
      },
      () => {
        // A folder that cannot be watched (gone, too many watches): its files
        // are still checked when the board is shown again.
        watch.channel.close();
        if (this.watches.get(folder) === watch) this.watches.delete(folder);
        watch.stopped = true;
      },
    );
  }

  private unwatch(folder: string, watch: FolderWatch): void {
    if (this.watches.get(folder) === watch) this.watches.delete(folder);
    if (watch.stopped) return;
    watch.stopped = true;
    watch.channel.close();
    if (watch.watchId !== undefined) this.call("fs_unwatch", { watchId: watch.watchId }).catch(() => {});
  }

  private onBatch(folder: string, batch: WatchBatch): void {
    for (const session of this.sessions.values()) {
      if ((parentKey(session.path) ?? "/") === folder) void session.onWatch(batch);
    }
  }
}
