// The files panel's model: listings per folder, expanded folders, git badges
// and the watch that keeps both current. No DOM here: the view renders rows().

import { signal } from "@preact/signals";
import type { FsEntry, GitFileChange, WatchBatch } from "../platform/commands";
import type { IpcChannel } from "../platform/bridge";
import { errorText } from "../platform/errors";
import { nativeCall, nativeChannel, type ChannelMaker, type WorkspaceCall } from "./calls";
import { isBelow, joinPath, parentKey, pathKey } from "./paths";
import { FILE_TEXTS as T } from "./texts";

export const PAGE_SIZE = 200;
const MIN_REFRESH_DELAY_MS = 250;
const REFRESH_SPACING_MS = 2000;

export type Listing = { entries: FsEntry[] } | { error: string };

export type TreeRow =
  | { kind: "entry"; key: string; entry: FsEntry; depth: number; expanded: boolean; badge: string | undefined }
  | { kind: "note"; key: string; folder: string; depth: number; text: string; error: boolean }
  | { kind: "more"; key: string; folder: string; depth: number; hidden: number };

const collator = new Intl.Collator(undefined, { sensitivity: "base" });

/** Folders first, then by name, ignoring case and accents. */
export function sortEntries(entries: readonly FsEntry[]): FsEntry[] {
  return [...entries].sort((a, b) => (a.isDir === b.isDir ? collator.compare(a.name, b.name) : a.isDir ? -1 : 1));
}

export interface FileTreeOptions {
  root: string;
  showIgnored?: boolean;
  call?: WorkspaceCall;
  channel?: ChannelMaker;
}

export class FileTree {
  /** Bumped on every change the rows depend on. */
  readonly version = signal(0);
  readonly root: string;
  readonly listings = new Map<string, Listing>();
  readonly expanded = new Set<string>();
  readonly shown = new Map<string, number>();
  branch: string | null = null;
  ahead = 0;
  behind = 0;
  /** The repository's top folder; git's paths are relative to it. */
  topFolder: string | undefined;
  gitFiles: GitFileChange[] = [];
  /** Whether git answered the last time it was asked. */
  gitAnswered = false;
  watchFailed = false;

  private readonly call: WorkspaceCall;
  private readonly makeChannel: ChannelMaker;
  private readonly showIgnored: boolean;
  private statusByPath = new Map<string, string>();
  private changedFolders = new Set<string>();
  private watchId: string | undefined;
  private channel: IpcChannel<WatchBatch> | undefined;
  private marks = new Set<string>();
  private refreshTimer: ReturnType<typeof setTimeout> | undefined;
  private lastRefreshAt = -Infinity;
  /** Replies of an earlier start (before a close or restart) are dropped. */
  private generation = 0;
  private readonly batchListeners = new Set<(batch: WatchBatch) => void>();

  constructor(options: FileTreeOptions) {
    this.root = pathKey(options.root);
    this.call = options.call ?? nativeCall;
    this.makeChannel = options.channel ?? nativeChannel;
    this.showIgnored = options.showIgnored ?? false;
  }

  private bump(): void {
    this.version.value = this.version.peek() + 1;
  }

  /** Opens the panel: lists the root, asks git and starts the watch. */
  async start(): Promise<void> {
    const generation = ++this.generation;
    this.expanded.clear();
    this.expanded.add(this.root);
    this.watchFailed = false;
    this.bump();
    await Promise.all([this.list(this.root), this.askGit(true), this.startWatch(generation)]);
  }

  /** Starts again from nothing (the retry after a failed watch). */
  async restart(): Promise<void> {
    this.stop();
    this.listings.clear();
    this.shown.clear();
    await this.start();
  }

  /** Closes the panel: ends the watch and any scheduled refresh. */
  stop(): void {
    this.generation++;
    if (this.refreshTimer !== undefined) clearTimeout(this.refreshTimer);
    this.refreshTimer = undefined;
    this.marks.clear();
    this.channel?.close();
    this.channel = undefined;
    const id = this.watchId;
    this.watchId = undefined;
    if (id !== undefined) this.call("fs_unwatch", { watchId: id }).catch(() => {});
  }

  /** Other views (the editor) hear the same watch batches. */
  onBatch(listener: (batch: WatchBatch) => void): () => void {
    this.batchListeners.add(listener);
    return () => this.batchListeners.delete(listener);
  }

  private async startWatch(generation: number): Promise<void> {
    const channel = this.makeChannel((batch) => {
      if (generation === this.generation) this.onWatch(batch);
    });
    try {
      const reply = await this.call("fs_watch", { root: this.root, recursive: true, onEvent: channel });
      if (generation !== this.generation) {
        channel.close();
        this.call("fs_unwatch", { watchId: reply.watchId }).catch(() => {});
        return;
      }
      this.channel = channel;
      this.watchId = reply.watchId;
    } catch {
      channel.close();
      if (generation !== this.generation) return;
      this.watchFailed = true;
      this.bump();
    }
  }

  /** Lists one folder and stores the sorted entries or the error. */
  async list(folder: string): Promise<void> {
    const key = pathKey(folder);
    const generation = this.generation;
    let listing: Listing;
    try {
      listing = { entries: sortEntries(await this.call("fs_list", { dir: key, showIgnored: this.showIgnored })) };
    } catch (err) {
      listing = { error: errorText(err) };
    }
    if (generation !== this.generation) return;
    this.listings.set(key, listing);
    this.bump();
  }

  toggle(folder: string): void {
    const key = pathKey(folder);
    if (this.expanded.has(key)) this.collapse(key);
    else this.expand(key);
  }

  expand(folder: string): void {
    const key = pathKey(folder);
    if (this.expanded.has(key)) return;
    this.expanded.add(key);
    this.bump();
    if (!this.listings.has(key)) void this.list(key);
  }

  collapse(folder: string): void {
    const key = pathKey(folder);
    if (key === this.root || !this.expanded.delete(key)) return;
    this.bump();
  }

  showMore(folder: string, count = PAGE_SIZE): void {
    const key = pathKey(folder);
    this.shown.set(key, (this.shown.get(key) ?? PAGE_SIZE) + count);
    this.bump();
  }

  /** The header's "Atualizar": every expanded folder listed again, git asked again. */
  async refreshAll(): Promise<void> {
    const folders = [...this.expanded];
    await Promise.all([...folders.map((f) => this.list(f)), this.askGit(true)]);
  }

  // ---- git ----

  /** The repository's top folder: the nearest of root and its parents holding ".git". */
  private async findTopFolder(): Promise<string | undefined> {
    for (let dir: string | undefined = this.root; dir !== undefined; dir = parentKey(dir)) {
      try {
        await this.call("fs_stat", { path: joinPath(dir, ".git") });
        return dir;
      } catch {
        // not here: try the parent
      }
    }
    return undefined;
  }

  private async askGit(findTop: boolean): Promise<void> {
    const generation = this.generation;
    let status;
    try {
      status = await this.call("git_status", { root: this.root });
    } catch {
      status = null;
    }
    const top = status && (findTop || this.topFolder === undefined) ? await this.findTopFolder() : this.topFolder;
    if (generation !== this.generation) return;
    this.gitAnswered = status !== null;
    this.topFolder = top;
    this.branch = status?.branch ?? null;
    this.ahead = status?.ahead ?? 0;
    this.behind = status?.behind ?? 0;
    this.gitFiles = status?.files ?? [];
    this.indexStatus();
    this.bump();
  }

  private indexStatus(): void {
    const base = this.topFolder ?? this.root;
    const byPath = new Map<string, string>();
    const folders = new Set<string>();
    for (const f of this.gitFiles) {
      const abs = this.absolute(f.path, base);
      if (!byPath.has(abs)) byPath.set(abs, f.status);
      for (let dir = parentKey(abs); dir !== undefined && !folders.has(dir); dir = parentKey(dir)) folders.add(dir);
    }
    this.statusByPath = byPath;
    this.changedFolders = folders;
  }

  private absolute(path: string, base: string): string {
    const p = path.replace(/\\/g, "/");
    return p.startsWith("/") ? pathKey(p) : joinPath(base, p);
  }

  /** A git path of the changes list as an absolute path. */
  gitPath(path: string): string {
    return this.absolute(path, this.topFolder ?? this.root);
  }

  /** A file's own status letter; "M" for a folder holding a change. */
  badge(path: string, isDir: boolean): string | undefined {
    const key = pathKey(path);
    if (isDir) return this.changedFolders.has(key) ? "M" : undefined;
    return this.statusByPath.get(key);
  }

  // ---- staying current ----

  onWatch(batch: WatchBatch): void {
    for (const path of batch.paths) {
      const key = pathKey(path);
      const parent = parentKey(key);
      if (parent !== undefined) this.marks.add(parent);
      if (batch.kind !== "modify" || this.listings.has(key)) this.marks.add(key);
    }
    this.scheduleRefresh();
    for (const listener of this.batchListeners) listener(batch);
  }

  private scheduleRefresh(): void {
    if (this.refreshTimer !== undefined || this.marks.size === 0) return;
    const delay = Math.max(MIN_REFRESH_DELAY_MS, REFRESH_SPACING_MS - (Date.now() - this.lastRefreshAt));
    this.refreshTimer = setTimeout(() => {
      this.refreshTimer = undefined;
      void this.refreshMarked();
    }, delay);
  }

  private async refreshMarked(): Promise<void> {
    this.lastRefreshAt = Date.now();
    const folders = [...this.marks].filter((m) => this.listings.has(m));
    this.marks.clear();
    const work: Promise<void>[] = folders.map((f) => this.list(f));
    if (this.gitAnswered) work.push(this.askGit(false));
    await Promise.all(work);
  }

  // ---- rows ----

  private cachedRows: { version: number; rows: TreeRow[] } | undefined;

  /** The rows in tree order; built again only after a change (scrolling reuses them). */
  rows(): TreeRow[] {
    const version = this.version.peek();
    if (this.cachedRows?.version === version) return this.cachedRows.rows;
    const out: TreeRow[] = [];
    this.pushRows(this.root, 0, out);
    this.cachedRows = { version, rows: out };
    return out;
  }

  private pushRows(folder: string, depth: number, out: TreeRow[]): void {
    const listing = this.listings.get(folder);
    if (listing === undefined) {
      out.push({ kind: "note", key: `${folder}//note`, folder, depth, text: T.loading, error: false });
      return;
    }
    if ("error" in listing) {
      out.push({ kind: "note", key: `${folder}//note`, folder, depth, text: listing.error, error: true });
      return;
    }
    if (listing.entries.length === 0) {
      out.push({ kind: "note", key: `${folder}//note`, folder, depth, text: T.empty, error: false });
      return;
    }
    const limit = this.shown.get(folder) ?? PAGE_SIZE;
    const shown = listing.entries.length > limit ? listing.entries.slice(0, limit) : listing.entries;
    for (const entry of shown) {
      const key = pathKey(entry.path);
      const expanded = entry.isDir && this.expanded.has(key);
      out.push({ kind: "entry", key, entry, depth, expanded, badge: this.badge(key, entry.isDir) });
      if (expanded) this.pushRows(key, depth + 1, out);
    }
    if (listing.entries.length > limit) {
      out.push({ kind: "more", key: `${folder}//more`, folder, depth, hidden: listing.entries.length - limit });
    }
  }

  /** Whether `path` lies in this panel's folder. */
  holds(path: string): boolean {
    return isBelow(path, this.root);
  }
}
