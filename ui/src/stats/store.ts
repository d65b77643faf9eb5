// The statistics views' state and side effects: which dashboard and range are
// shown, loading their replies (a reply for a range that is no longer chosen
// is dropped), the request detail, and the session trace, reloaded only when
// its etag changes. Before the views load and on "Atualizar" the agent first
// brings its statistics up to date with what it has recorded since.

import { signal } from "@preact/signals";
import type { ModelPerf } from "../platform/commands";
import { errorText } from "../platform/errors";
import { uiLog, type UiLogger } from "../log/logger";
import { StatsClient } from "./client";
import { MISSING_DATABASE_PREFIX, parseStatsError } from "./errors";
import { DEFAULT_RANGE, rangedPath, requestPath, STATS_ROUTES, statsPath, type RangeKey } from "./paths";
import type { RequestDetail, RequestRecord, Trace } from "./types";

export const DASHBOARDS = ["overview", "costs", "models", "providers", "tools", "speed", "folders", "requests", "sessions", "gain", "frustration"] as const;
export type DashboardId = (typeof DASHBOARDS)[number];

/** Key under which the model performance list sits beside the paths' replies. */
export const MODEL_PERF = "@modelPerf";

export type Load<T> =
  { phase: "idle" } | { phase: "loading" } | { phase: "ready"; data: T } | { phase: "missing"; message: string; file?: string } | { phase: "error"; status: number | null; message: string };

export interface DashboardOptions {
  provider?: string | undefined;
  project?: string | undefined;
  query?: string | undefined;
  requestLimit?: number | undefined;
  errorLimit?: number | undefined;
}

export const DEFAULT_REQUEST_LIMIT = 1000;
export const DEFAULT_ERROR_LIMIT = 200;
export const SESSION_LIMIT = 300;

/** What one dashboard reads: reply name → path (or MODEL_PERF). */
export function dashboardRequests(tab: DashboardId, range: RangeKey, o: DashboardOptions = {}): Record<string, string> {
  const R = STATS_ROUTES;
  switch (tab) {
    case "overview":
      return { overview: rangedPath(R.overview, range) };
    case "costs":
      return { costs: rangedPath(R.costs, range) };
    case "models":
      return { models: rangedPath(R.modelDashboard, range), perf: MODEL_PERF };
    case "providers": {
      const provider = o.provider ? { provider: o.provider } : {};
      return { providers: rangedPath(R.providers, range), windows: rangedPath(R.providerWindows, range, provider) };
    }
    case "tools":
      return { tools: rangedPath(R.tools, range) };
    case "speed":
      return { speed: rangedPath(R.speed, range) };
    case "folders":
      return { folders: rangedPath(R.folders, range) };
    case "requests":
      return {
        recent: statsPath(R.recent, { limit: o.requestLimit ?? DEFAULT_REQUEST_LIMIT }),
        errors: rangedPath(R.errors, range, { limit: o.errorLimit ?? DEFAULT_ERROR_LIMIT }),
      };
    case "sessions":
      return { sessions: rangedPath(R.sessions, range, { q: o.query?.trim() ? o.query : undefined, limit: SESSION_LIMIT }) };
    case "gain":
      return { gain: rangedPath(R.gain, range, { project: o.project?.trim() ? o.project : undefined }) };
    case "frustration":
      return { frustration: rangedPath(R.frustration, range) };
  }
}

export interface RequestView {
  record: RequestRecord;
  detail: RequestDetail | undefined;
  /** The session entry the request came from (from the detail, else looked up). */
  entry: Record<string, unknown> | undefined;
  /** Why the detail could not be read, when it could not. */
  detailError: string | undefined;
}

export interface TraceState {
  file: string;
  load: Load<Trace>;
}

/** Asks the agent to fold what it recorded into its statistics (the control engine's `stats_sync`). */
export type StatsSync = () => Promise<{ processed?: unknown } | undefined>;

export interface StatsStoreOptions {
  client?: StatsClient;
  sync?: StatsSync;
  log?: UiLogger;
  setInterval?: (fn: () => void, ms: number) => unknown;
  clearInterval?: (handle: unknown) => void;
  /** The clock that stamps each read (tests give their own). */
  now?: () => number;
}

export const TRACE_POLL_MS = 5000;

function failure<T>(err: unknown): Load<T> {
  const e = parseStatsError(err);
  return e.missing ? { phase: "missing", message: e.message, file: e.message.slice(MISSING_DATABASE_PREFIX.length) } : { phase: "error", status: e.status, message: e.message };
}

export class StatsStore {
  readonly client: StatsClient;
  /** The statistics replace the conversation pane while open. */
  readonly open = signal(false);
  readonly range = signal<RangeKey>(DEFAULT_RANGE);
  readonly tab = signal<DashboardId>("overview");
  /** The shown dashboard's replies, with the dashboard they belong to and when they were read (the range's window ends then). */
  readonly view = signal<{ tab: DashboardId; range: RangeKey; load: Load<Record<string, unknown>>; readAt?: number }>({ tab: "overview", range: DEFAULT_RANGE, load: { phase: "idle" } });
  /** A reload is running while older figures stay on screen. */
  readonly busy = signal(false);
  readonly provider = signal<string | undefined>(undefined);
  readonly project = signal("");
  readonly query = signal("");
  readonly requestLimit = signal(DEFAULT_REQUEST_LIMIT);
  readonly request = signal<Load<RequestView> | undefined>(undefined);
  readonly trace = signal<TraceState | undefined>(undefined);

  private ticket = 0;
  private requestTicket = 0;
  private traceTicket = 0;
  private poll: unknown;
  private syncer: StatsSync | undefined;
  private log: UiLogger;
  private syncing: Promise<boolean> | undefined;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;
  private readonly now: () => number;

  constructor(opts: StatsStoreOptions = {}) {
    this.client = opts.client ?? new StatsClient();
    this.syncer = opts.sync;
    this.log = opts.log ?? uiLog;
    this.setTimer = opts.setInterval ?? ((fn, ms) => setInterval(fn, ms));
    this.clearTimer = opts.clearInterval ?? ((h) => clearInterval(h as ReturnType<typeof setInterval>));
    this.now = opts.now ?? Date.now;
  }

  /** The window's agent, once there is one to ask. */
  connectSync(sync: StatsSync, log: UiLogger): void {
    this.syncer = sync;
    this.log = log;
  }

  /** Opens the views: the agent syncs first; figures already shown are read again when it processed anything. */
  show(): Promise<void> {
    this.open.value = true;
    const first = this.view.value.load.phase === "idle";
    if (first) this.busy.value = true;
    return this.sync().then((changed) => (first || changed ? this.load() : undefined));
  }

  hide(): void {
    this.open.value = false;
    this.closeTrace();
  }

  setRange(range: RangeKey): Promise<void> {
    if (range === this.range.value) return Promise.resolve();
    this.range.value = range;
    return this.load();
  }

  setTab(tab: DashboardId): Promise<void> {
    if (tab === this.tab.value && this.view.value.load.phase !== "idle") return Promise.resolve();
    this.tab.value = tab;
    return this.load();
  }

  setProvider(provider: string | undefined): Promise<void> {
    this.provider.value = provider;
    return this.load();
  }

  setProject(project: string): Promise<void> {
    this.project.value = project;
    return this.load();
  }

  setQuery(query: string): Promise<void> {
    this.query.value = query;
    return this.load();
  }

  setRequestLimit(limit: number): Promise<void> {
    this.requestLimit.value = limit;
    return this.load();
  }

  /** The agent syncs, then the kept replies are forgotten and the shown dashboard is read again. */
  async refresh(): Promise<void> {
    this.busy.value = true;
    await this.sync();
    this.client.clear();
    return this.load();
  }

  /**
   * One `stats_sync` at a time (callers meanwhile wait for the same one).
   * Whether it processed anything; then the kept replies are stale and go.
   * A failure is logged and the views show what the database holds.
   */
  private sync(): Promise<boolean> {
    const syncer = this.syncer;
    if (!syncer) return Promise.resolve(false);
    this.syncing ??= syncer()
      .then(
        (reply) => {
          const processed = reply?.processed;
          if (typeof processed !== "number" || processed <= 0) return false;
          this.client.clear();
          return true;
        },
        (err: unknown) => {
          this.log.warn("stats", "stats.sync.failed", { error: errorText(err) });
          return false;
        },
      )
      .finally(() => {
        this.syncing = undefined;
      });
    return this.syncing;
  }

  /** Reads the shown dashboard; a reply that arrives after the choice changed is dropped. */
  async load(): Promise<void> {
    const ticket = ++this.ticket;
    const tab = this.tab.value;
    const range = this.range.value;
    const wanted = dashboardRequests(tab, range, {
      provider: this.provider.value,
      project: this.project.value,
      query: this.query.value,
      requestLimit: this.requestLimit.value,
    });
    // Keep the figures on screen while the same dashboard reloads; show the
    // loading state only when there is nothing of it yet.
    const shown = this.view.value;
    if (shown.tab !== tab || shown.load.phase !== "ready") this.view.value = { tab, range, load: { phase: "loading" } };
    this.busy.value = true;
    let next: Load<Record<string, unknown>>;
    const readAt = this.now();
    try {
      const entries = await Promise.all(Object.entries(wanted).map(async ([name, path]) => [name, path === MODEL_PERF ? await this.client.modelPerf() : await this.client.get(path)] as const));
      next = { phase: "ready", data: Object.fromEntries(entries) };
    } catch (err) {
      next = failure(err);
    }
    if (ticket !== this.ticket) return;
    this.busy.value = false;
    this.view.value = next.phase === "ready" ? { tab, range, load: next, readAt } : { tab, range, load: next };
  }

  /** A request of the lists: its full record and the session entry it came from. */
  async openRequest(record: RequestRecord): Promise<void> {
    const ticket = ++this.requestTicket;
    this.request.value = { phase: "loading" };
    let view: RequestView;
    try {
      const detail = await this.client.get<RequestDetail>(requestPath(record.id));
      const first = Array.isArray(detail.messages) ? detail.messages[0] : undefined;
      view = { record: detail, detail, entry: first, detailError: undefined };
    } catch (err) {
      // The row's file may have moved (compressed since): look the entry up
      // through the sessions folder instead.
      const why = parseStatsError(err).message;
      let entry: Record<string, unknown> | undefined;
      if (record.sessionFile && record.entryId) {
        try {
          const found = await this.client.get<{ entry: Record<string, unknown> }>(statsPath(STATS_ROUTES.entry, { file: record.sessionFile, id: record.entryId }));
          entry = found.entry;
        } catch {
          entry = undefined;
        }
      }
      view = { record, detail: undefined, entry, detailError: why };
    }
    if (ticket === this.requestTicket) this.request.value = { phase: "ready", data: view };
  }

  closeRequest(): void {
    this.requestTicket++;
    this.request.value = undefined;
  }

  /** Opens a session's trace and keeps it current while it is shown. */
  async openTrace(file: string): Promise<void> {
    this.stopPolling();
    const ticket = ++this.traceTicket;
    this.trace.value = { file, load: { phase: "loading" } };
    let load: Load<Trace>;
    try {
      load = { phase: "ready", data: await this.client.fresh<Trace>(statsPath(STATS_ROUTES.trace, { file })) };
    } catch (err) {
      load = failure(err);
    }
    if (ticket !== this.traceTicket) return;
    this.trace.value = { file, load };
    this.poll = this.setTimer(() => void this.reloadTrace(), TRACE_POLL_MS);
  }

  /** Asks for the trace again; replaces it only when its etag changed. Whether it did. */
  async reloadTrace(): Promise<boolean> {
    const current = this.trace.value;
    if (!current || current.load.phase !== "ready") return false;
    const ticket = this.traceTicket;
    let next: Trace;
    try {
      next = await this.client.fresh<Trace>(statsPath(STATS_ROUTES.trace, { file: current.file }));
    } catch {
      return false; // keep what is shown; the next poll tries again
    }
    const shown = this.trace.value;
    if (ticket !== this.traceTicket || !shown || shown.load.phase !== "ready") return false;
    if (next.etag === shown.load.data.etag) return false;
    this.trace.value = { file: current.file, load: { phase: "ready", data: next } };
    return true;
  }

  closeTrace(): void {
    this.traceTicket++;
    this.stopPolling();
    this.trace.value = undefined;
  }

  private stopPolling(): void {
    if (this.poll !== undefined) this.clearTimer(this.poll);
    this.poll = undefined;
  }
}

export type { ModelPerf };
