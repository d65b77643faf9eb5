// The first-run wizard's state: the import scan as three lists with a choice
// each, the import of the chosen entries with the text of every failure, and
// the end of setup with a summary of what happened ("Pular" ends it with
// nothing imported).

import { computed, signal, type ReadonlySignal, type Signal } from "@preact/signals";
import { call, type ImportChoice } from "../platform/commands";
import { errorText } from "../platform/errors";
import { uiLog, type UiLogger } from "../log/logger";
import { alreadyThere, entryKey, LIST_KINDS, readScan, sizeOf, type ImportScan, type ListKind } from "./records";
import { SETUP_TEXTS as T } from "./texts";

/** Performance marks of a scan and of its first rows on screen (read by the benchmark). */
export const SCAN_MARK = "setup.scan.start";
export const ROWS_MARK = "setup.rows";

export function mark(name: string): void {
  if (typeof performance !== "undefined" && typeof performance.mark === "function") performance.mark(name);
}

export type WizardStep = "scanning" | "choose" | "importing" | "result" | "finishing";

export interface ImportFailure {
  kind: ListKind;
  id: string;
  /** What the user knows the entry by (a conversation's title, a server's name). */
  label: string;
  error: string;
}

export interface ImportOutcome {
  done: Record<ListKind, number>;
  failed: ImportFailure[];
}

export interface WizardDeps {
  scan(): Promise<unknown>;
  importFiles(choice: ImportChoice): Promise<unknown>;
  /** The application's end of setup (`finishSetup`). */
  finish(summary: string): Promise<void>;
  log?: UiLogger;
}

/** The wizard's commands: the native import and the application's end of setup. */
export function nativeWizardDeps(finish: (summary: string) => Promise<void>, log?: UiLogger): WizardDeps {
  const deps: WizardDeps = {
    scan: () => call("import_scan"),
    importFiles: (choice) => call("import_files", { choice }),
    finish,
  };
  if (log) deps.log = log;
  return deps;
}

type Selection = Signal<ReadonlySet<string>>;

export class SetupWizard {
  readonly step = signal<WizardStep>("scanning");
  readonly scan = signal<ImportScan | undefined>(undefined);
  readonly scanError = signal<string | undefined>(undefined);
  readonly importError = signal<string | undefined>(undefined);
  readonly outcome = signal<ImportOutcome | undefined>(undefined);
  /** The summary stored with the end of setup, once composed. */
  readonly summary = signal<string | undefined>(undefined);
  readonly selected: Record<ListKind, Selection> = {
    chats: signal<ReadonlySet<string>>(new Set()),
    mcps: signal<ReadonlySet<string>>(new Set()),
    files: signal<ReadonlySet<string>>(new Set()),
  };
  /** Entries chosen over the three lists. */
  readonly chosenCount: ReadonlySignal<number> = computed(() => LIST_KINDS.reduce((n, k) => n + this.selected[k].value.size, 0));
  private readonly log: UiLogger;

  constructor(private readonly deps: WizardDeps) {
    this.log = deps.log ?? uiLog;
  }

  /** Reads what the terminal copy holds; new entries start chosen, those the app already has do not. */
  async load(): Promise<void> {
    mark(SCAN_MARK);
    this.step.value = "scanning";
    this.scanError.value = undefined;
    try {
      const scan = readScan(await this.deps.scan());
      this.scan.value = scan;
      for (const kind of LIST_KINDS) this.selected[kind].value = new Set(this.keys(kind, (e) => !isThere(kind, e)));
    } catch (err) {
      const message = errorText(err);
      this.log.warn("setup", "setup.scan.failed", { error: message });
      this.scanError.value = message;
      this.scan.value = { chats: [], mcps: [], files: [] };
    }
    this.step.value = "choose";
  }

  isSelected(kind: ListKind, key: string): boolean {
    return this.selected[kind].value.has(key);
  }

  toggle(kind: ListKind, key: string): void {
    const next = new Set(this.selected[kind].peek());
    if (!next.delete(key)) next.add(key);
    this.selected[kind].value = next;
  }

  /** Select-all of one list: every entry, or none. */
  setAll(kind: ListKind, on: boolean): void {
    this.selected[kind].value = new Set(on ? this.keys(kind, () => true) : []);
  }

  /** "all", "none" or "some" of a list is chosen (the select-all box shows it). */
  listState(kind: ListKind): "all" | "none" | "some" {
    const total = this.scan.value?.[kind].length ?? 0;
    const n = this.selected[kind].value.size;
    return n === 0 ? "none" : n >= total ? "all" : "some";
  }

  /** Bytes of the chosen entries of a list. */
  chosenSize(kind: ListKind): number {
    const chosen = this.selected[kind].value;
    const entries = (this.scan.value?.[kind] ?? []) as unknown[];
    let total = 0;
    for (const e of entries) if (chosen.has(keyOf(kind, e))) total += (sizeOf[kind] as (x: unknown) => number)(e);
    return total;
  }

  /** The `choice` of import_files, each list in the order of the scan. */
  choice(): ImportChoice {
    const pick = (kind: ListKind) => this.keys(kind, (e) => this.selected[kind].peek().has(keyOf(kind, e)));
    return { chats: pick("chats"), mcps: pick("mcps"), files: pick("files") };
  }

  /** Imports the chosen entries and shows what came over and what did not. */
  async importChosen(): Promise<void> {
    const choice = this.choice();
    this.importError.value = undefined;
    this.step.value = "importing";
    let reply: unknown;
    try {
      reply = await this.deps.importFiles(choice);
    } catch (err) {
      const message = errorText(err);
      this.log.warn("setup", "setup.import.failed", { error: message });
      this.importError.value = T.importFailed(message);
      this.step.value = "choose";
      return;
    }
    const outcome = this.readOutcome(choice, reply);
    this.outcome.value = outcome;
    this.summary.value = composeSummary(outcome);
    if (outcome.failed.length > 0) this.log.warn("setup", "setup.import.partial", { failed: outcome.failed.length });
    this.step.value = "result";
  }

  /** Ends setup with the summary of the import (or of nothing chosen). */
  async finish(): Promise<void> {
    const summary = this.summary.peek() ?? T.nothingChosen;
    this.summary.value = summary;
    this.step.value = "finishing";
    await this.deps.finish(summary);
  }

  /** "Pular": ends setup without importing anything. */
  async skip(): Promise<void> {
    this.summary.value = T.skipSummary;
    this.step.value = "finishing";
    await this.deps.finish(T.skipSummary);
  }

  private keys(kind: ListKind, keep: (entry: unknown) => boolean): string[] {
    const entries = (this.scan.peek()?.[kind] ?? []) as unknown[];
    return entries.filter(keep).map((e) => keyOf(kind, e));
  }

  private readOutcome(choice: ImportChoice, reply: unknown): ImportOutcome {
    const r = (typeof reply === "object" && reply !== null ? reply : {}) as { done?: unknown; failed?: unknown };
    const done = Array.isArray(r.done) ? r.done.filter((d): d is string => typeof d === "string") : [];
    const failedRaw = Array.isArray(r.failed) ? r.failed : [];
    const kindOf = (id: string): ListKind => (choice.chats.includes(id) ? "chats" : choice.mcps.includes(id) ? "mcps" : "files");
    const counts: Record<ListKind, number> = { chats: 0, mcps: 0, files: 0 };
    for (const id of done) counts[kindOf(id)]++;
    const failed: ImportFailure[] = [];
    for (const f of failedRaw) {
      if (typeof f !== "object" || f === null) continue;
      const { id, error } = f as { id?: unknown; error?: unknown };
      if (typeof id !== "string") continue;
      const kind = kindOf(id);
      failed.push({ kind, id, label: this.labelOf(kind, id), error: typeof error === "string" && error ? error : "?" });
    }
    return { done: counts, failed };
  }

  private labelOf(kind: ListKind, id: string): string {
    const scan = this.scan.peek();
    if (kind === "chats") {
      const c = scan?.chats.find((x) => x.path === id || x.id === id);
      return c ? c.title || T.untitled : id;
    }
    if (kind === "files") return scan?.files.find((x) => x.id === id)?.label ?? id;
    return id;
  }
}

function keyOf(kind: ListKind, entry: unknown): string {
  return (entryKey[kind] as (e: unknown) => string)(entry);
}

function isThere(kind: ListKind, entry: unknown): boolean {
  return (alreadyThere[kind] as (e: unknown) => boolean)(entry);
}

/** The summary stored with the end of setup: what came over of each list, and the failures. */
export function composeSummary(outcome: ImportOutcome): string {
  const { chats, mcps, files } = outcome.done;
  if (chats + mcps + files === 0 && outcome.failed.length === 0) return T.nothingChosen;
  return T.summary(chats, mcps, files, outcome.failed.length);
}
