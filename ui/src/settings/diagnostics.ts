// The diagnostics section: the interface's recent log records, live; the log
// level; the log folder; an engine's own log; and a report to paste into a
// bug (the interface's pending records are flushed first, so the report's
// tail of app.log holds them).

import { signal } from "@preact/signals";
import { call } from "../platform/commands";
import { errorText } from "../platform/errors";
import type { LogRecord, UiLogger } from "../log/logger";
import { SETTINGS_TEXTS as T } from "./texts";

export const ENGINE_LOG_BYTES = 262_144;
export const REPORT_LOG_BYTES = 131_072;
/** Records the live list keeps on screen (the logger's ring holds more). */
export const SHOWN_RECORDS = 300;

export interface DiagnosticsDeps {
  log: UiLogger;
  /** Writes the report where the user can paste it. */
  copy?: (text: string) => Promise<void>;
  /** Lines that head the report (version, window). */
  header?: () => string[];
}

async function clipboardCopy(text: string): Promise<void> {
  if (typeof navigator === "undefined" || !navigator.clipboard) throw new Error("área de transferência indisponível");
  await navigator.clipboard.writeText(text);
}

export class DiagnosticsStore {
  readonly records = signal<readonly LogRecord[]>([]);
  readonly logsDir = signal<string | undefined>(undefined);
  readonly engineLog = signal<string | undefined>(undefined);
  readonly error = signal<string | undefined>(undefined);
  readonly notice = signal<string | undefined>(undefined);
  readonly busy = signal(false);
  private unsubscribe: (() => void) | undefined;

  constructor(private readonly deps: DiagnosticsDeps) {}

  /** Starts following the log; stop() ends it. */
  start(): void {
    const take = () => {
      this.records.value = this.deps.log.recent().slice(-SHOWN_RECORDS);
    };
    take();
    this.unsubscribe ??= this.deps.log.subscribe(take);
    call("logs_dir").then(
      (dir) => (this.logsDir.value = dir),
      (err: unknown) => (this.error.value = errorText(err)),
    );
  }

  stop(): void {
    this.unsubscribe?.();
    this.unsubscribe = undefined;
  }

  /** The engine log of one agent process (its process id). */
  async readEngineLog(pid: number): Promise<void> {
    this.error.value = undefined;
    try {
      this.engineLog.value = await call("log_tail", { maxBytes: ENGINE_LOG_BYTES, enginePid: pid });
    } catch (err) {
      this.error.value = errorText(err);
    }
  }

  /** Flushes the interface's records, then copies a report ending in the tail of the log. */
  async copyReport(): Promise<void> {
    if (this.busy.peek()) return;
    this.busy.value = true;
    this.error.value = undefined;
    this.notice.value = undefined;
    try {
      await this.deps.log.flush();
      const tail = await call("log_tail", { maxBytes: REPORT_LOG_BYTES });
      const text = [T.reportHeader, ...(this.deps.header?.() ?? []), "", tail].join("\n");
      await (this.deps.copy ?? clipboardCopy)(text);
      this.notice.value = T.copied;
    } catch (err) {
      this.deps.log.warn("ui", "diagnostics.copy.failed", { error: errorText(err) });
      this.error.value = errorText(err);
    } finally {
      this.busy.value = false;
    }
  }
}
