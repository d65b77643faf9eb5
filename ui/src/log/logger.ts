// The interface's logger: level filter, per-area rate limit, redaction, the
// recent ring for the diagnostics view, and batched log_append sends that
// keep the order of records across flushes.

import { appendLog } from "../platform/commands";
import { isInApp } from "../platform/bridge";
import { batchLines, LineFormatter, type Level, type LogRecord } from "./format";
import { redactFields, type Fields } from "./redact";

export type { Level, LogRecord } from "./format";
export type LevelName = Level | "off";

export const LEVELS: Record<LevelName, number> = { debug: 0, info: 1, warn: 2, error: 3, off: 4 };
export const RECENT_MAX = 4096;
export const FLUSH_SPACING_MS = 2000;
export const FLUSH_AT_RECORDS = 200;
export const FLUSH_AT_WEIGHT = 65_536;
export const RATE_LIMIT_PER_SECOND = 20;
export const STACK_MAX = 2000;
export const RPC_SUMMARY_MS = 60_000;
export const RPC_SLOW_MS = 1000;

export interface LoggerEnv {
  now(): number;
  /** Sends one batch; undefined outside the application, where nothing is sent. */
  sender(): ((text: string) => Promise<unknown>) | undefined;
  requestFrame(cb: () => void): void;
  /** Runs at the page's next idle moment (within 1000 ms). */
  idle(cb: () => void): void;
}

export const browserLoggerEnv: LoggerEnv = {
  now: () => Date.now(),
  sender: () => (isInApp() ? appendLog : undefined),
  requestFrame: (cb) => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => cb());
    else setTimeout(cb, 16);
  },
  idle: (cb) => {
    if (typeof requestIdleCallback === "function") requestIdleCallback(() => cb(), { timeout: 1000 });
    else setTimeout(cb, 0);
  },
};

export type LogListener = () => void;

function errorFields(error: unknown): Fields {
  if (error instanceof Error) {
    const out: Fields = { error: `${error.name}: ${error.message}` };
    if (typeof error.stack === "string") out.stack = error.stack.slice(0, STACK_MAX);
    return out;
  }
  return { error: typeof error === "string" ? error : String(error) };
}

export class UiLogger {
  private min = LEVELS.info;
  private readonly ring: LogRecord[] = [];
  private ringStart = 0;
  private pending: LogRecord[] = [];
  private weight = 0;
  private second = -1;
  private readonly perSecond = new Map<string, number>();
  private readonly dropped = new Map<string, number>();
  private timer: ReturnType<typeof setTimeout> | undefined;
  private scheduled = false;
  private lastFlushStart = Number.NEGATIVE_INFINITY;
  private chain: Promise<void> = Promise.resolve();
  private readonly formatter = new LineFormatter();
  private readonly listeners = new Set<LogListener>();
  private notifyQueued = false;
  private readonly rpcTimes = new Map<string, number[]>();
  private rpcSummary: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly env: LoggerEnv = browserLoggerEnv) {}

  debug(area: string, message: string, fields?: Fields): void {
    this.record("debug", area, message, fields);
  }
  info(area: string, message: string, fields?: Fields): void {
    this.record("info", area, message, fields);
  }
  warn(area: string, message: string, fields?: Fields): void {
    this.record("warn", area, message, fields);
  }
  error(area: string, message: string, error?: unknown, extra?: Fields): void {
    const fields = error === undefined ? extra : { ...extra, ...errorFields(error) };
    this.record("error", area, message, fields);
  }

  /** Starts a clock; the stop function records "info" with both field sets and `ms`, and returns `ms`. */
  time(area: string, message: string, fields?: Fields): (more?: Fields) => number {
    const started = this.env.now();
    return (more?: Fields) => {
      const ms = Math.round(this.env.now() - started);
      this.record("info", area, message, { ...fields, ...more, ms });
      return ms;
    };
  }

  setLevel(level: string): void {
    if (level in LEVELS) this.min = LEVELS[level as LevelName];
  }

  level(): LevelName {
    const name = (Object.keys(LEVELS) as LevelName[]).find((k) => LEVELS[k] === this.min);
    return name ?? "info";
  }

  /** The kept records, oldest first. */
  recent(): LogRecord[] {
    return [...this.ring.slice(this.ringStart), ...this.ring.slice(0, this.ringStart)];
  }

  /** The listener runs after new records, at most once per animation frame. */
  subscribe(listener: LogListener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  /** Records at a level; never throws. */
  record(level: Level, area: string, message: string, fields?: Fields): void {
    try {
      this.accept(level, area, message, fields);
    } catch {
      // Logging must never break its caller.
    }
  }

  private accept(level: Level, area: string, message: string, fields?: Fields): void {
    if (LEVELS[level] < this.min) return;
    const now = this.env.now();
    const s = Math.floor(now / 1000);
    if (s !== this.second) {
      this.second = s;
      this.perSecond.clear();
    }
    const key = `${area}/${message}`;
    const seen = (this.perSecond.get(key) ?? 0) + 1;
    this.perSecond.set(key, seen);
    if (seen > RATE_LIMIT_PER_SECOND) {
      this.dropped.set(key, (this.dropped.get(key) ?? 0) + 1);
      this.scheduleFlush();
      return;
    }
    const rec: LogRecord = { t: now, level, area, message };
    if (fields) rec.fields = redactFields(fields);
    this.keep(rec);
    if (level === "error" || this.pending.length >= FLUSH_AT_RECORDS || this.weight >= FLUSH_AT_WEIGHT) void this.flush();
    else this.scheduleFlush();
  }

  private keep(rec: LogRecord): void {
    if (this.ring.length < RECENT_MAX) this.ring.push(rec);
    else {
      this.ring[this.ringStart] = rec;
      this.ringStart = (this.ringStart + 1) % RECENT_MAX;
    }
    this.pending.push(rec);
    this.weight += 160 + rec.message.length;
    if (!this.notifyQueued && this.listeners.size) {
      this.notifyQueued = true;
      this.env.requestFrame(() => {
        this.notifyQueued = false;
        for (const l of [...this.listeners]) {
          try {
            l();
          } catch {
            // A broken view must not stop the others.
          }
        }
      });
    }
  }

  private scheduleFlush(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    const delay = Math.max(0, this.lastFlushStart + FLUSH_SPACING_MS - this.env.now());
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.env.idle(() => {
        if (this.scheduled) void this.flush();
      });
    }, delay);
  }

  /** Sends what is pending; resolves once every batch queued so far was handed to log_append. */
  flush(): Promise<void> {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    this.scheduled = false;
    const now = this.env.now();
    for (const [event, count] of this.dropped) {
      this.keep({ t: now, level: "warn", area: "log", message: "log.dropped", fields: { event, count } });
    }
    this.dropped.clear();
    if (this.pending.length === 0) return this.chain;
    const records = this.pending;
    this.pending = [];
    this.weight = 0;
    this.lastFlushStart = now;
    const send = this.env.sender();
    if (!send) return this.chain;
    const batches = batchLines(records.map((r) => this.formatter.format(r)));
    for (const batch of batches) {
      this.chain = this.chain.then(
        () =>
          send(batch).then(
            () => undefined,
            () => undefined,
          ),
        () => undefined,
      );
    }
    return this.chain;
  }

  /** One answered agent request (the RPC client's timings). */
  rpcTiming(type: string, ms: number, ok: boolean, proc: string): void {
    const rounded = Math.round(ms);
    let list = this.rpcTimes.get(type);
    if (!list) {
      list = [];
      this.rpcTimes.set(type, list);
    }
    list.push(rounded);
    if (this.rpcSummary === undefined) this.rpcSummary = setTimeout(() => this.summarizeRpc(), RPC_SUMMARY_MS);
    if (!ok) this.warn("rpc", "rpc.failed", { type, ms: rounded, proc });
    else if (rounded > RPC_SLOW_MS) this.info("rpc", "rpc.slow", { type, ms: rounded, proc });
  }

  private summarizeRpc(): void {
    this.rpcSummary = undefined;
    const q = (sorted: number[], p: number) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))]!;
    for (const [type, times] of this.rpcTimes) {
      const sorted = [...times].sort((a, b) => a - b);
      this.info("rpc", "rpc.summary", { type, count: sorted.length, p50: q(sorted, 0.5), p95: q(sorted, 0.95), max: sorted[sorted.length - 1]! });
    }
    this.rpcTimes.clear();
  }

  /** Hooks for an EngineClient of process `procId`. */
  clientHooks(procId: string) {
    return {
      log: (level: "info" | "warn" | "error", area: string, message: string, fields: Fields) => this.record(level, area, message, fields),
      requestStat: (type: string, ms: number, ok: boolean) => this.rpcTiming(type, ms, ok, procId),
    };
  }
}

/** The one logger of the main window. */
export const uiLog = new UiLogger();
