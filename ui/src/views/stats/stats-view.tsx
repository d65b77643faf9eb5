// The statistics window: the dashboards' tabs, one range picker for all of
// them, "Atualizar", and the shown dashboard, request detail or session trace.

import type { ComponentType } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { EmptyState, IconButton } from "../../design/components";
import { useFocusTrap } from "../../design/focus-trap";
import { useReturnFocus } from "../../design/return-focus";
import { CloseIcon, ErrorIcon, InfoIcon } from "../../design/icons";
import {
  DASHBOARDS,
  formatCost,
  formatInt,
  formatMs,
  formatTokens,
  formatWhen,
  RANGES,
  rangeWindow,
  type DashboardId,
  type Load,
  type RangeKey,
  type RequestView,
  type StatsStore,
  type Trace,
} from "../../stats";
import {
  CostsDashboard,
  FoldersDashboard,
  FrustrationDashboard,
  GainDashboard,
  ModelsDashboard,
  OverviewDashboard,
  ProvidersDashboard,
  RequestsDashboard,
  SessionsDashboard,
  SpeedDashboard,
  ToolsDashboard,
  type DashboardProps,
} from "./dashboards";
import { useApp } from "../app-context";
import { displayPath } from "../format";
import { sessionLabel, sessionTitle } from "../../state/tab";
import { Facts, type Fact } from "./facts";
import { DataTable, Figure } from "./table";
import { STATS_TEXTS as T } from "./texts";
import { Timeline } from "./timeline";
import "./stats.css";

const VIEWS: Record<DashboardId, ComponentType<DashboardProps>> = {
  overview: OverviewDashboard,
  costs: CostsDashboard,
  models: ModelsDashboard,
  providers: ProvidersDashboard,
  tools: ToolsDashboard,
  speed: SpeedDashboard,
  folders: FoldersDashboard,
  requests: RequestsDashboard,
  sessions: SessionsDashboard,
  gain: GainDashboard,
  frustration: FrustrationDashboard,
};

/** Arrow keys, Home and End move along a row of buttons and choose the one reached. */
function rovingKeys<V>(values: readonly V[], current: V, choose: (v: V) => void) {
  return (e: KeyboardEvent) => {
    const i = values.indexOf(current);
    const to = e.key === "ArrowRight" ? i + 1 : e.key === "ArrowLeft" ? i - 1 : e.key === "Home" ? 0 : e.key === "End" ? values.length - 1 : -1;
    if (to < 0 || (e.key === "ArrowLeft" && i === 0)) return;
    e.preventDefault();
    const next = values[Math.min(values.length - 1, to)]!;
    choose(next);
    const group = e.currentTarget as HTMLElement;
    requestAnimationFrame(() => (group.querySelector(`[data-value="${String(next)}"]`) as HTMLElement | null)?.focus());
  };
}

export function StatsView({ store, onClose }: { store: StatsStore; onClose: () => void }) {
  const tab = store.tab.value;
  const range = store.range.value;
  const trace = store.trace.value;
  const request = store.request.value;
  const section = useRef<HTMLElement>(null);
  useReturnFocus(section);
  // Esc closes the statistics, as it closes the other windows; a panel or
  // dialog over them, the editor and a terminal keep their own Esc.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || document.querySelector("[aria-modal='true']")) return;
      const at = e.target instanceof Element ? e.target : null;
      if (at?.closest(".request-panel, [role=dialog], .cm-editor, .xterm")) return;
      onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <section ref={section} class="stats" aria-label={T.title} data-tab={tab} data-range={range}>
      <header class="stats-head">
        <h1 class="stats-title">{T.title}</h1>
        <div role="radiogroup" aria-label={T.range} class="range-picker" onKeyDown={rovingKeys(RANGES, range, (r) => void store.setRange(r))}>
          {RANGES.map((r: RangeKey) => (
            <button
              type="button"
              role="radio"
              key={r}
              data-value={r}
              aria-checked={r === range}
              tabIndex={r === range ? 0 : -1}
              class={`btn btn-sm${r === range ? " btn-primary" : ""}`}
              onClick={() => void store.setRange(r)}
            >
              {T.ranges[r]}
            </button>
          ))}
        </div>
        <button type="button" class="btn btn-sm" data-action="stats-refresh" onClick={() => void (trace ? store.reloadTrace() : store.refresh())}>
          {T.refresh}
        </button>
        <IconButton icon={CloseIcon} label={T.close} onClick={onClose} data={{ action: "stats-close" }} />
      </header>
      <div role="tablist" aria-label={T.title} class="tabs stats-tabs" onKeyDown={rovingKeys(DASHBOARDS, tab, (d) => void store.setTab(d))}>
        {DASHBOARDS.map((d) => (
          <button
            type="button"
            role="tab"
            key={d}
            id={`stats-tab-${d}`}
            data-value={d}
            aria-selected={d === tab}
            aria-controls="stats-panel"
            tabIndex={d === tab ? 0 : -1}
            class={`tab${d === tab ? " active" : ""}`}
            onClick={() => {
              store.closeTrace();
              void store.setTab(d);
            }}
          >
            {T.dashboards[d]}
          </button>
        ))}
      </div>
      <div class="stats-body" id="stats-panel" role="tabpanel" aria-labelledby={`stats-tab-${tab}`}>
        {trace ? <TracePanel store={store} /> : <DashboardPanel store={store} />}
      </div>
      {request && <RequestPanel store={store} load={request} />}
    </section>
  );
}

function DashboardPanel({ store }: { store: StatsStore }) {
  const { tab, range, load, readAt } = store.view.value;
  if (load.phase === "idle" || load.phase === "loading")
    return (
      <div class="stats-loading muted" role="status">
        {T.loading}
      </div>
    );
  if (load.phase === "missing")
    return (
      <div class="empty">
        <EmptyState icon={InfoIcon} title={T.missingTitle}>
          <p class="stats-missing">{T.missingText}</p>
          <details class="stats-missing-details">
            <summary>{T.details}</summary>
            <span class="path" data-stats="missing-file">
              {load.file ? T.missingFile(load.file) : load.message}
            </span>
          </details>
        </EmptyState>
      </div>
    );
  if (load.phase === "error")
    return (
      <div class="empty">
        <EmptyState icon={ErrorIcon} title={T.failedTitle}>
          <span class="error" data-status={load.status ?? ""}>
            {load.message}
          </span>
        </EmptyState>
      </div>
    );
  const View = VIEWS[tab];
  return (
    <div class="stats-ready" data-ready={tab} data-loaded-range={range} aria-busy={store.busy.value}>
      {/* The figures are those of the range they were read for, until the new range's arrive. */}
      <View data={load.data} range={range} window={readAt === undefined ? undefined : rangeWindow(range, readAt)} store={store} />
    </div>
  );
}

function TracePanel({ store }: { store: StatsStore }) {
  const state = store.trace.value!;
  const load = state.load;
  return (
    <div class="dash trace" data-trace={state.file}>
      <div class="trace-head">
        <button type="button" class="btn btn-sm" data-action="trace-close" onClick={() => store.closeTrace()}>
          {T.closeTrace}
        </button>
        <TraceName file={state.file} trace={load.phase === "ready" ? load.data : undefined} />
      </div>
      {load.phase === "loading" || load.phase === "idle" ? (
        <div class="stats-loading muted" role="status">
          {T.loading}
        </div>
      ) : load.phase === "ready" ? (
        <TraceBody trace={load.data} />
      ) : (
        <p class="error" role="alert">
          {load.message}
        </p>
      )}
    </div>
  );
}

/** The conversation a trace is of: its title and folder, the session file on hover. */
function TraceName({ file, trace }: { file: string; trace: Trace | undefined }) {
  const app = useApp();
  const session = app.store.sessions.value.find((s) => s.path === file);
  const title = trace?.title ?? (session ? sessionLabel(session) : sessionTitle(file) || T.untitled);
  const folder = trace?.cwd ?? session?.cwd;
  return (
    <div class="trace-name" title={file} data-trace-name>
      <h2 class="trace-title">{title}</h2>
      {folder && <span class="muted mono">{displayPath(folder, app.store.paths.value?.home)}</span>}
    </div>
  );
}

function TraceBody({ trace }: { trace: Trace }) {
  const s = trace.summary;
  const busy = typeof s.wallMs === "number" && typeof s.idleMs === "number" ? s.wallMs - s.idleMs : null;
  return (
    <>
      <div class="figures" data-etag={trace.etag}>
        <Figure label={T.wall} value={formatMs(s.wallMs)} />
        <Figure label={T.busy} value={formatMs(busy)} />
        <Figure label={T.idle} value={formatMs(s.idleMs)} />
        <Figure label={T.modelTime} value={formatMs(s.modelMs)} />
        <Figure label={T.toolTime} value={formatMs(s.toolMs)} />
        <Figure label={T.turns} value={formatInt(s.turns)} />
        <Figure label={T.requests} value={formatInt(s.requests)} />
        <Figure label={T.calls} value={formatInt(s.toolCalls)} />
        <Figure label={T.subagents} value={formatInt(s.subagents)} />
        <Figure label={T.tokens} value={formatTokens(s.totalTokens)} />
        <Figure label={T.cost} value={formatCost(s.costTotal)} />
        {(s.unpricedRequests ?? 0) > 0 && <Figure label={T.unpriced} value={formatInt(s.unpricedRequests)} tone="warning" />}
      </div>
      <Timeline trace={trace} />
      <DataTable
        caption={T.toolStats}
        name="tool-stats"
        rows={s.toolStats}
        rowKey={(r) => r.tool}
        columns={[
          { label: T.tool, value: (r) => r.tool },
          { label: T.calls, value: (r) => formatInt(r.calls), num: true },
          { label: T.errors, value: (r) => formatInt(r.errors), num: true },
          { label: T.totalMs, value: (r) => formatMs(r.totalMs), num: true },
          { label: T.maxMs, value: (r) => formatMs(r.maxMs), num: true },
        ]}
      />
    </>
  );
}

function json(value: unknown): string {
  try {
    return JSON.stringify(value, null, 2) ?? "null";
  } catch {
    return String(value);
  }
}

function RequestPanel({ store, load }: { store: StatsStore; load: Load<RequestView> }) {
  const close = () => store.closeRequest();
  const panel = useRef<HTMLDivElement>(null);
  // The keyboard follows the panel and stays in it: Esc closes it and gives the focus back.
  useFocusTrap(panel);
  return (
    <div ref={panel} tabIndex={-1} class="request-panel card" role="dialog" aria-label={T.requestDetail} onKeyDown={(e) => e.key === "Escape" && close()}>
      <div class="request-head">
        <h2 class="dialog-title">{T.requestDetail}</h2>
        <IconButton icon={CloseIcon} label={T.close2} onClick={close} data={{ action: "request-close" }} />
      </div>
      {load.phase === "ready" ? <RequestBody view={load.data} store={store} /> : <div class="muted">{T.loading}</div>}
    </div>
  );
}

function RequestBody({ view, store }: { view: RequestView; store: StatsStore }) {
  const r = view.record;
  const facts: Fact[] = [
    [T.when, formatWhen(r.timestamp)],
    [T.model, r.model ?? T.noModel],
    [T.provider, r.provider ?? T.noProvider],
    [T.agentType, r.agentType || "—"],
    [T.duration, formatMs(r.duration)],
    [T.ttft, formatMs(r.ttft)],
    [T.inputTokens, formatInt(r.usage?.input)],
    [T.outputTokens, formatInt(r.usage?.output)],
    [T.cacheRead, formatInt(r.usage?.cacheRead)],
    [T.cacheWrite, formatInt(r.usage?.cacheWrite)],
    [T.cost, r.costUnpriced ? T.unpriced : formatCost(r.usage?.cost?.total)],
    [T.stopReason, r.stopReason ?? "—"],
    [T.folder, r.folder ?? "—"],
  ];
  return (
    <div class="request-body" data-request={r.id}>
      <Facts facts={facts} />
      {r.errorMessage && (
        <p class="error" role="alert">
          {r.errorMessage}
        </p>
      )}
      {view.detailError && <p class="muted">{T.detailMissing(view.detailError)}</p>}
      {r.sessionFile && (
        <button
          type="button"
          class="btn btn-sm"
          data-action="request-open-session"
          onClick={() => {
            store.closeRequest();
            void store.setTab("sessions").then(() => store.openTrace(r.sessionFile!));
          }}
        >
          {T.openSession}
        </button>
      )}
      {view.detail && view.detail.output !== undefined && (
        <section>
          <h3 class="card-title">{T.output}</h3>
          <pre class="json">{json(view.detail.output)}</pre>
        </section>
      )}
      {view.entry && (
        <section data-entry>
          <h3 class="card-title">{T.entry}</h3>
          <pre class="json">{json(view.entry)}</pre>
        </section>
      )}
    </div>
  );
}
