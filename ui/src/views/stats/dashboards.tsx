// The dashboards: each one takes the replies its paths gave (see
// dashboardRequests) and shows figures, charts and tables. They only present;
// anything they change goes through the statistics store.

import { useMemo } from "preact/hooks";
import type { ModelPerf } from "../../platform/commands";
import {
  bucketMs,
  formatBucket,
  formatCost,
  formatDay,
  formatDecimal,
  formatInt,
  formatMs,
  formatPercent,
  formatTokens,
  formatWhen,
  heatGrid,
  pivotByKey,
  seriesColumns,
  type CostEntry,
  type Costs,
  type FolderEntry,
  type Frustration,
  type Gain,
  type ModelDashboard,
  type ModelRow,
  type Overview,
  type ProviderRow,
  type ProviderWindows,
  type Providers,
  type RangeKey,
  type RequestRecord,
  type SessionItem,
  type SpeedSample,
  type StatsStore,
  type ToolRow,
  type Tools,
  type WindowInsight,
} from "../../stats";
import { Chart } from "./chart";
import { Heatmap } from "./heatmap";
import { DataTable, Figure, WindowedTable, type Column } from "./table";
import { STATS_TEXTS as T } from "./texts";

export interface DashboardProps {
  data: Record<string, unknown>;
  range: RangeKey;
  store: StatsStore;
}

const orNone = (v: string | null | undefined, none: string) => (v === null || v === undefined || v === "" ? none : v);
const costY = (v: number | null) => formatCost(v);
const intY = (v: number | null) => formatInt(v);
const tokY = (v: number | null) => formatTokens(v);

// ---- Visão geral ----

export function OverviewDashboard({ data, range }: DashboardProps) {
  const o = data.overview as Overview;
  const width = bucketMs(range);
  const cols = useMemo(() => seriesColumns(o.timeSeries, width, ["requests", "errors", "tokens", "cost"]), [o, width]);
  const t = o.overall;
  const xf = (x: number) => formatBucket(x, width);
  return (
    <div class="dash">
      <div class="figures">
        <Figure label={T.requests} value={formatInt(t.totalRequests)} />
        <Figure label={T.errors} value={`${formatInt(t.failedRequests)} · ${formatPercent(t.errorRate)}`} tone={(t.failedRequests ?? 0) > 0 ? "danger" : undefined} />
        <Figure label={T.tokens} value={formatTokens((t.totalInputTokens ?? 0) + (t.totalOutputTokens ?? 0) + (t.totalCacheReadTokens ?? 0) + (t.totalCacheWriteTokens ?? 0))} />
        <Figure label={T.cost} value={formatCost(t.totalCost)} />
        <Figure label={T.unpriced} value={formatInt(t.unpricedRequests)} tone={(t.unpricedRequests ?? 0) > 0 ? "warning" : undefined} />
        <Figure label={T.cacheRate} value={formatPercent(t.cacheRate)} />
        <Figure label={T.avgDuration} value={formatMs(t.avgDuration)} />
        <Figure label={T.ttft} value={formatMs(t.avgTtft)} />
        <Figure label={T.tokensPerSecond} value={formatDecimal(t.avgTokensPerSecond)} />
      </div>
      <div class="charts">
        <Chart
          name="overview-requests"
          title={T.overTime}
          kind="bars"
          xs={cols.xs}
          series={[
            { label: T.requests, values: cols.columns[0]! },
            { label: T.errors, values: cols.columns[1]! },
          ]}
          xLabel={T.when}
          xFormat={xf}
          yFormat={intY}
        />
        <Chart name="overview-tokens" title={T.tokensOverTime} kind="line" xs={cols.xs} series={[{ label: T.tokens, values: cols.columns[2]! }]} xLabel={T.when} xFormat={xf} yFormat={tokY} />
        <Chart name="overview-cost" title={T.costOverTime} kind="bars" xs={cols.xs} series={[{ label: T.cost, values: cols.columns[3]! }]} xLabel={T.when} xFormat={xf} yFormat={costY} />
      </div>
      <DataTable
        caption={T.byAgentType}
        name="by-agent-type"
        rows={o.byAgentType}
        rowKey={(r) => r.agentType}
        columns={[
          { label: T.agentType, value: (r) => r.agentType || "—" },
          { label: T.requests, value: (r) => formatInt(r.totalRequests), num: true },
          { label: T.inputTokens, value: (r) => formatTokens(r.totalInputTokens), num: true },
          { label: T.outputTokens, value: (r) => formatTokens(r.totalOutputTokens), num: true },
          { label: T.cacheRead, value: (r) => formatTokens(r.totalCacheReadTokens), num: true },
          { label: T.cost, value: (r) => formatCost(r.totalCost), num: true },
        ]}
      />
    </div>
  );
}

// ---- Custos ----

export function CostsDashboard({ data }: DashboardProps) {
  const c = data.costs as Costs;
  const pivot = useMemo(
    () =>
      pivotByKey(
        c.costSeries,
        86_400_000,
        (r: CostEntry) => r.timestamp,
        (r) => orNone(r.model, T.noModel),
        (r) => r.cost,
        8,
        T.other,
      ),
    [c],
  );
  const totals = c.costSeries.reduce(
    (a, r) => ({ cost: a.cost + (r.cost ?? 0), unpriced: a.unpriced + (r.unpricedRequests ?? 0), input: a.input + (r.costInput ?? 0), output: a.output + (r.costOutput ?? 0), cache: a.cache + (r.costCacheRead ?? 0) + (r.costCacheWrite ?? 0) }),
    { cost: 0, unpriced: 0, input: 0, output: 0, cache: 0 },
  );
  return (
    <div class="dash">
      <div class="figures">
        <Figure label={T.cost} value={formatCost(totals.cost)} />
        <Figure label={T.inputTokens} value={formatCost(totals.input)} />
        <Figure label={T.outputTokens} value={formatCost(totals.output)} />
        <Figure label={T.cacheRead} value={formatCost(totals.cache)} />
        <Figure label={T.unpriced} value={T.unpricedCount(formatInt(totals.unpriced))} tone={totals.unpriced > 0 ? "warning" : undefined} />
      </div>
      <Chart
        name="costs-per-day"
        title={T.costPerDay}
        kind="stacked"
        xs={pivot.xs}
        series={pivot.keys.map((k, i) => ({ label: k, values: pivot.values[i]! }))}
        xLabel={T.day}
        xFormat={(x) => formatBucket(x, 86_400_000)}
        yFormat={costY}
        height={260}
      />
      <DataTable
        caption={T.costPerDay}
        name="cost-entries"
        rows={[...c.costSeries].reverse()}
        rowKey={(r, i) => `${r.timestamp}:${r.model}:${r.provider}:${i}`}
        columns={[
          { label: T.day, value: (r) => formatBucket(r.timestamp, 86_400_000) },
          { label: T.model, value: (r) => orNone(r.model, T.noModel) },
          { label: T.provider, value: (r) => orNone(r.provider, T.noProvider) },
          { label: T.requests, value: (r) => formatInt(r.requests), num: true },
          { label: T.unpriced, value: (r) => formatInt(r.unpricedRequests), num: true },
          { label: T.cost, value: (r) => formatCost(r.cost), num: true },
        ]}
      />
    </div>
  );
}

// ---- Modelos ----

const modelName = (r: { model: string | null; provider: string | null }) => `${orNone(r.model, T.noModel)} · ${orNone(r.provider, T.noProvider)}`;

export function ModelsDashboard({ data, range }: DashboardProps) {
  const m = data.models as ModelDashboard;
  const perf = (data.perf ?? []) as ModelPerf[];
  const width = bucketMs(range);
  const requests = useMemo(() => pivotByKey(m.modelSeries, width, (r) => r.timestamp, modelName, (r) => r.requests, 8, T.other), [m, width]);
  const ttft = useMemo(() => averageByModel(m.modelPerformanceSeries, width, "avgTtft"), [m, width]);
  const tps = useMemo(() => averageByModel(m.modelPerformanceSeries, width, "avgTokensPerSecond"), [m, width]);
  const xf = (x: number) => formatBucket(x, width);
  return (
    <div class="dash">
      <DataTable
        caption={T.models}
        name="by-model"
        rows={m.byModel}
        rowKey={(r, i) => `${modelName(r)}:${i}`}
        columns={[
          { label: T.model, value: (r: ModelRow) => orNone(r.model, T.noModel) },
          { label: T.provider, value: (r) => orNone(r.provider, T.noProvider) },
          { label: T.requests, value: (r) => formatInt(r.totalRequests), num: true },
          { label: T.errorRate, value: (r) => formatPercent(r.errorRate), num: true },
          { label: T.tokens, value: (r) => formatTokens(r.totalInputTokens + r.totalOutputTokens + r.totalCacheReadTokens + r.totalCacheWriteTokens), num: true },
          { label: T.ttft, value: (r) => formatMs(r.avgTtft), num: true },
          { label: T.tokensPerSecond, value: (r) => formatDecimal(r.avgTokensPerSecond), num: true },
          { label: T.cost, value: (r) => formatCost(r.totalCost), num: true },
        ]}
      />
      <div class="charts">
        <Chart name="model-requests" title={T.requestsPerModel} kind="stacked" xs={requests.xs} series={requests.keys.map((k, i) => ({ label: k, values: requests.values[i]! }))} xLabel={T.when} xFormat={xf} yFormat={intY} />
        <Chart name="model-ttft" title={T.ttftPerModel} kind="line" xs={ttft.xs} series={ttft.series} xLabel={T.when} xFormat={xf} yFormat={(v) => formatMs(v)} />
        <Chart name="model-tps" title={T.tpsPerModel} kind="line" xs={tps.xs} series={tps.series} xLabel={T.when} xFormat={xf} yFormat={(v) => formatDecimal(v)} />
      </div>
      <DataTable
        caption={T.modelPerf}
        name="model-perf"
        rows={perf}
        rowKey={(r) => r.key}
        columns={[
          { label: T.model, value: (r: ModelPerf) => r.key },
          { label: T.samples, value: (r) => formatInt(r.samples), num: true },
          { label: T.tokensPerSecond, value: (r) => (r.genMs > 0 ? formatDecimal((r.outputTokens * 1000) / r.genMs) : "—"), num: true },
          { label: T.ttft, value: (r) => (r.ttftSamples > 0 ? formatMs(r.ttftMs / r.ttftSamples) : "—"), num: true },
          { label: T.updated, value: (r) => formatWhen(r.updatedAt) },
        ]}
      />
    </div>
  );
}

/** Per-model series of an average (no point where a bucket had none: a gap, not a zero). */
function averageByModel(rows: ModelDashboard["modelPerformanceSeries"], width: number, field: "avgTtft" | "avgTokensPerSecond") {
  const pivot = pivotByKey(rows, width, (r) => r.timestamp, modelName, () => 1, 8, T.other);
  const index = new Map(pivot.xs.map((x, i) => [x, i]));
  const keys = pivot.keys.filter((k) => k !== T.other);
  const series = keys.map((label) => ({ label, values: pivot.xs.map(() => null as number | null) }));
  for (const r of rows) {
    const k = keys.indexOf(modelName(r));
    const i = index.get(Math.floor(r.timestamp / width) * width);
    const v = r[field];
    if (k >= 0 && i !== undefined && typeof v === "number") series[k]!.values[i] = v;
  }
  return { xs: pivot.xs, series };
}

// ---- Provedores ----

export function ProvidersDashboard({ data, range, store }: DashboardProps) {
  const p = data.providers as Providers;
  const w = data.windows as ProviderWindows;
  const width = bucketMs(range);
  const tokens = useMemo(() => pivotByKey(p.series, width, (r) => r.timestamp, (r) => orNone(r.provider, T.noProvider), (r) => r.totalTokens, 8, T.other), [p, width]);
  const grid = useMemo(() => heatGrid(p.hourly, (r) => orNone(r.provider, T.noProvider), (r) => r.hour, (r) => r.totalTokens), [p]);
  const chosen = store.provider.value;
  const names = p.providers.map((r) => r.provider).filter((n): n is string => !!n);
  return (
    <div class="dash">
      <DataTable
        caption={T.provider}
        name="providers"
        rows={p.providers}
        rowKey={(r, i) => `${r.provider}:${i}`}
        onOpen={(r) => void store.setProvider(r.provider ?? undefined)}
        columns={[
          { label: T.provider, value: (r: ProviderRow) => orNone(r.provider, T.noProvider) },
          { label: T.requests, value: (r) => formatInt(r.totalRequests), num: true },
          { label: T.errors, value: (r) => formatInt(r.failedRequests), num: true },
          { label: T.models, value: (r) => formatInt(r.models), num: true },
          { label: T.tokens, value: (r) => formatTokens(r.totalTokens), num: true },
          { label: T.tokensPerSecond, value: (r) => formatDecimal(r.avgTokensPerSecond), num: true },
          { label: T.unpriced, value: (r) => formatInt(r.unpricedRequests), num: true },
          { label: T.cost, value: (r) => formatCost(r.totalCost), num: true },
        ]}
      />
      <div class="charts">
        <Chart name="provider-tokens" title={T.providerTokens} kind="stacked" xs={tokens.xs} series={tokens.keys.map((k, i) => ({ label: k, values: tokens.values[i]! }))} xLabel={T.when} xFormat={(x) => formatBucket(x, width)} yFormat={tokY} />
        <Heatmap grid={grid} format={(v) => formatTokens(v)} />
      </div>
      <DataTable
        caption={T.windows}
        name="window-insights"
        rows={w.windowInsights}
        rowKey={(r) => `${r.provider}:${r.windowKey}`}
        onOpen={(r) => void store.setProvider(r.provider)}
        columns={[
          { label: T.provider, value: (r: WindowInsight) => r.provider || "—" },
          { label: T.windows, value: (r) => r.windowLabel || r.windowKey },
          { label: T.accounts, value: (r) => formatInt(r.accounts), num: true },
          { label: T.consumed, value: (r) => formatPercent(r.fractionConsumed), num: true },
          { label: T.peak, value: (r) => formatPercent(r.peakConcurrentFraction), num: true },
          { label: T.cycles, value: (r) => formatInt(r.cycles), num: true },
          { label: T.exhausted, value: (r) => formatInt(r.exhaustedEvents), num: true },
          { label: T.idealAccounts, value: (r) => formatInt(r.idealAccounts), num: true },
          { label: T.tokensPerWindow, value: (r) => formatTokens(r.estTokensPerWindow), num: true },
        ]}
      />
      <div class="card provider-pick">
        <label class="field">
          {T.windowsFor}
          <select class="select" value={chosen ?? ""} onChange={(e) => void store.setProvider((e.currentTarget as HTMLSelectElement).value || undefined)}>
            <option value="">{T.chooseProvider}</option>
            {[...new Set([...names, ...w.windowInsights.map((r) => r.provider)])].map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </label>
      </div>
      {chosen && <UsageWindows windows={w} />}
    </div>
  );
}

function UsageWindows({ windows }: { windows: ProviderWindows }) {
  // One chart per window; one line per account, the used fraction 0–100 %.
  const byWindow = new Map<string, ProviderWindows["usageSeries"]>();
  for (const s of windows.usageSeries) byWindow.set(s.windowKey, [...(byWindow.get(s.windowKey) ?? []), s]);
  return (
    <div class="charts">
      {[...byWindow.entries()].map(([key, items]) => {
        const xs = [...new Set(items.flatMap((s) => s.points.map((p) => p.timestamp ?? Number.NaN)).filter(Number.isFinite))].sort((a, b) => a - b);
        const series = items.map((s) => {
          const at = new Map(s.points.map((p) => [p.timestamp, p.usedFraction]));
          return { label: s.accountLabel || s.accountKey, values: xs.map((x) => at.get(x) ?? null) };
        });
        return <Chart key={key} name={`window-${key}`} title={items[0]!.windowLabel || key} kind="line" xs={xs} series={series} xLabel={T.when} xFormat={(x) => formatWhen(x)} yFormat={(v) => formatPercent(v)} />;
      })}
    </div>
  );
}

// ---- Ferramentas ----

export function ToolsDashboard({ data, range }: DashboardProps) {
  const t = data.tools as Tools;
  const width = bucketMs(range);
  const calls = useMemo(() => pivotByKey(t.series, width, (r) => r.timestamp, (r) => orNone(r.tool, T.noTool), (r) => r.calls, 8, T.other), [t, width]);
  const columns: Column<ToolRow>[] = [
    { label: T.tool, value: (r) => orNone(r.tool, T.noTool) },
    { label: T.calls, value: (r) => formatInt(r.calls), num: true },
    { label: T.errors, value: (r) => formatInt(r.errors), num: true },
    { label: T.tokenShare, value: (r) => formatTokens(r.totalTokensShare), num: true },
    { label: T.costShare, value: (r) => formatCost(r.costShare), num: true },
    { label: T.lastUsed, value: (r) => formatWhen(r.lastUsed) },
  ];
  return (
    <div class="dash">
      <Chart name="tool-calls" title={T.toolCalls} kind="stacked" xs={calls.xs} series={calls.keys.map((k, i) => ({ label: k, values: calls.values[i]! }))} xLabel={T.when} xFormat={(x) => formatBucket(x, width)} yFormat={intY} />
      <DataTable caption={T.tool} name="by-tool" rows={t.byTool} rowKey={(r, i) => `${r.tool}:${i}`} columns={columns} />
      <DataTable
        caption={`${T.tool} · ${T.model}`}
        name="by-tool-model"
        rows={t.byToolModel}
        rowKey={(r, i) => `${r.tool}:${r.model}:${r.provider}:${i}`}
        columns={[columns[0]!, { label: T.model, value: (r) => `${r.model || T.noModel} · ${r.provider || T.noProvider}` }, ...columns.slice(1)]}
      />
    </div>
  );
}

// ---- Velocidade ----

export function SpeedDashboard({ data }: DashboardProps) {
  const samples = data.speed as SpeedSample[];
  const shaped = useMemo(() => {
    const usable = samples.filter((s) => typeof s.genMs === "number" && typeof s.output === "number").sort((a, b) => (a.genMs as number) - (b.genMs as number));
    const names = [...new Set(usable.map((s) => orNone(s.model, T.noModel)))];
    const counts = new Map(names.map((n) => [n, usable.filter((s) => orNone(s.model, T.noModel) === n).length]));
    names.sort((a, b) => counts.get(b)! - counts.get(a)!);
    const shown = names.slice(0, 8);
    const xs = usable.map((s) => s.genMs as number);
    const series = shown.map((n) => ({ label: n, values: usable.map((s) => (orNone(s.model, T.noModel) === n ? (s.output as number) : null)) }));
    return { usable, xs, series };
  }, [samples]);
  return (
    <div class="dash">
      <p class="muted">{T.samplesShown(formatInt(samples.length))}</p>
      <Chart
        name="speed"
        title={T.speedChart}
        kind="scatter"
        time={false}
        xs={shaped.xs}
        series={shaped.series}
        xLabel={T.genTime}
        xFormat={(x) => formatMs(x)}
        yFormat={intY}
        height={320}
        hover={(i) => {
          const s = shaped.usable[i];
          if (!s) return null;
          const tps = s.genMs ? ((s.output ?? 0) * 1000) / s.genMs : null;
          return `${orNone(s.model, T.noModel)} · ${formatInt(s.output)} ${T.outputTokens.toLowerCase()} em ${formatMs(s.genMs)} · ${formatDecimal(tps)} ${T.tokensPerSecond} · ${T.contextSize} ${formatTokens(s.ctxTokens)}`;
        }}
      />
    </div>
  );
}

// ---- Pastas ----

export function FoldersDashboard({ data }: DashboardProps) {
  const rows = data.folders as FolderEntry[];
  return (
    <div class="dash">
      <DataTable
        caption={T.folder}
        name="folders"
        rows={rows}
        rowKey={(r, i) => `${r.folder}:${i}`}
        columns={[
          { label: T.folder, value: (r: FolderEntry) => orNone(r.folder, T.noFolder), class: "path" },
          { label: T.requests, value: (r) => formatInt(r.totalRequests), num: true },
          { label: T.errorRate, value: (r) => formatPercent(r.errorRate), num: true },
          { label: T.tokens, value: (r) => formatTokens(r.totalInputTokens + r.totalOutputTokens + r.totalCacheReadTokens + r.totalCacheWriteTokens), num: true },
          { label: T.cost, value: (r) => formatCost(r.totalCost), num: true },
          { label: T.lastUsed, value: (r) => formatWhen(r.lastTimestamp) },
        ]}
      />
    </div>
  );
}

// ---- Requisições ----

export const REQUEST_COLUMNS: Column<RequestRecord>[] = [
  { label: T.when, value: (r) => formatWhen(r.timestamp) },
  { label: T.model, value: (r) => orNone(r.model, T.noModel) },
  { label: T.provider, value: (r) => orNone(r.provider, T.noProvider) },
  { label: T.agentType, value: (r) => r.agentType || "—" },
  { label: T.tokens, value: (r) => formatTokens(r.usage?.totalTokens), num: true },
  { label: T.duration, value: (r) => formatMs(r.duration), num: true },
  { label: T.cost, value: (r) => (r.costUnpriced ? T.unpriced : formatCost(r.usage?.cost?.total)), num: true },
  { label: T.status, value: (r) => (r.stopReason === "error" ? <span class="badge badge-danger">{T.errors}</span> : (r.stopReason ?? "—")) },
];

/** How many recent requests the list may hold. */
export const REQUEST_LIMITS = [1000, 10_000, 50_000] as const;

export function RequestsDashboard({ data, store }: DashboardProps) {
  const recent = data.recent as RequestRecord[];
  const errors = data.errors as RequestRecord[];
  const limit = store.requestLimit.value;
  return (
    <div class="dash">
      <label class="field request-limit">
        {T.showCount}
        <select class="select select-sm" data-action="request-limit" value={String(limit)} onChange={(e) => void store.setRequestLimit(Number((e.currentTarget as HTMLSelectElement).value))}>
          {REQUEST_LIMITS.map((n) => (
            <option key={n} value={String(n)}>
              {formatInt(n)}
            </option>
          ))}
        </select>
      </label>
      <WindowedTable caption={`${T.recent} · ${T.rowsShown(formatInt(recent.length))}`} name="recent" rows={recent} rowKey={(r) => String(r.id)} onOpen={(r) => void store.openRequest(r)} columns={REQUEST_COLUMNS} height={420} />
      <WindowedTable caption={`${T.recentErrors} · ${T.rowsShown(formatInt(errors.length))}`} name="errors" rows={errors} rowKey={(r) => String(r.id)} onOpen={(r) => void store.openRequest(r)} columns={[...REQUEST_COLUMNS.slice(0, 3), { label: T.errors, value: (r) => r.errorMessage ?? "—", class: "error-text" }]} height={240} />
    </div>
  );
}

// ---- Sessões ----

export function SessionsDashboard({ data, store }: DashboardProps) {
  const rows = data.sessions as SessionItem[];
  return (
    <div class="dash">
      <form
        class="card session-search"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          const input = (e.currentTarget as HTMLFormElement).elements.namedItem("q") as HTMLInputElement;
          void store.setQuery(input.value);
        }}
      >
        <label class="field">
          {T.searchSessions}
          <input class="input" name="q" type="search" placeholder={T.searchPlaceholder} value={store.query.value} />
        </label>
      </form>
      <DataTable
        caption={T.dashboards.sessions}
        name="sessions"
        rows={rows}
        rowKey={(r) => r.file}
        onOpen={(r) => void store.openTrace(r.file)}
        columns={[
          { label: T.nameColumn, value: (r: SessionItem) => r.title ?? T.untitled },
          { label: T.folder, value: (r) => r.folder, class: "path" },
          { label: T.ended, value: (r) => formatWhen(r.endedAt) },
          { label: T.requests, value: (r) => formatInt(r.requests), num: true },
          { label: T.calls, value: (r) => formatInt(r.toolCalls), num: true },
          { label: T.subagents, value: (r) => formatInt(r.subagents), num: true },
          { label: T.tokens, value: (r) => formatTokens(r.totalTokens), num: true },
          { label: T.cost, value: (r) => formatCost(r.costTotal), num: true },
        ]}
      />
    </div>
  );
}

// ---- Economia ----

export function GainDashboard({ data, store }: DashboardProps) {
  const g = data.gain as Gain;
  const xs = g.timeSeries.map((d) => Date.parse(`${d.date}T00:00:00Z`)).filter(Number.isFinite);
  const values = g.timeSeries.filter((d) => Number.isFinite(Date.parse(`${d.date}T00:00:00Z`))).map((d) => d.total);
  const chosen = store.project.value.trim();
  return (
    <div class="dash">
      <div class="card provider-pick">
        <label class="field">
          {T.project}
          <select class="select" value={chosen} onChange={(e) => void store.setProject((e.currentTarget as HTMLSelectElement).value)}>
            <option value="">{T.allProjects}</option>
            {[...new Set([...g.projects, ...(chosen ? [chosen] : [])])].map((p) => (
              <option key={p} value={p}>
                {p}
              </option>
            ))}
          </select>
        </label>
      </div>
      <div class="figures">
        <Figure label={T.savedTokens} value={formatTokens(g.overall.savedTokens)} />
        <Figure label={T.hits} value={formatInt(g.overall.hits)} />
      </div>
      <Chart name="gain" title={T.savedPerDay} kind="bars" xs={xs} series={[{ label: T.savedTokens, values }]} xLabel={T.day} xFormat={(x) => formatBucket(x, 86_400_000)} yFormat={tokY} />
    </div>
  );
}

// ---- Frustração ----

export function FrustrationDashboard({ data }: DashboardProps) {
  const f = data.frustration as Frustration;
  const o = f.overall;
  const share = (n: number) => (o.messages > 0 ? ` · ${formatPercent(n / o.messages)}` : "");
  return (
    <div class="dash">
      <div class="figures">
        <Figure label={T.messages} value={formatInt(o.messages)} />
        <Figure label={T.annoyed} value={`${formatInt(o.annoyed)}${share(o.annoyed)}`} tone={o.annoyed > 0 ? "warning" : undefined} />
        <Figure label={T.atAssistant} value={`${formatInt(o.atAssistant)}${share(o.atAssistant)}`} />
        <Figure label={T.angry} value={`${formatInt(o.angry)}${share(o.angry)}`} tone={o.angry > 0 ? "danger" : undefined} />
        <Figure label={T.judged} value={formatInt(o.judged)} />
      </div>
      <DataTable
        caption={T.models}
        name="frustration-models"
        rows={f.byModel}
        rowKey={(r) => r.key}
        columns={[
          { label: T.model, value: (r) => r.label },
          { label: T.messages, value: (r) => formatInt(r.messages), num: true },
          { label: T.annoyed, value: (r) => formatInt(r.annoyed), num: true },
          { label: T.atAssistant, value: (r) => formatInt(r.atAssistant), num: true },
          { label: T.angry, value: (r) => formatInt(r.angry), num: true },
          { label: T.firstSeen, value: (r) => formatDay(r.firstSeen) },
        ]}
      />
    </div>
  );
}
