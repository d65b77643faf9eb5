// The "Provedores" dashboard (providers).

import { useMemo } from "preact/hooks";
import {
  bucketMs,
  formatBucket,
  formatCost,
  formatDecimal,
  formatInt,
  formatPercent,
  formatTokens,
  formatWhen,
  heatGrid,
  pivotByKey,
  type ProviderRow,
  type ProviderWindows,
  type Providers,
  type WindowInsight,
} from "../../../stats";
import { Chart } from "../chart";
import { Heatmap } from "../heatmap";
import { DataTable } from "../table";
import { STATS_TEXTS as T } from "../texts";
import { type DashboardProps, orNone, tokY } from "./common";

export function ProvidersDashboard({ data, range, window, store }: DashboardProps) {
  const p = data.providers as Providers;
  const w = data.windows as ProviderWindows;
  const width = bucketMs(range);
  const tokens = useMemo(
    () =>
      pivotByKey(
        p.series,
        width,
        (r) => r.timestamp,
        (r) => orNone(r.provider, T.noProvider),
        (r) => r.totalTokens,
        8,
        T.other,
        window,
      ),
    [p, width, window],
  );
  const grid = useMemo(
    () =>
      heatGrid(
        p.hourly,
        (r) => orNone(r.provider, T.noProvider),
        (r) => r.hour,
        (r) => r.totalTokens,
      ),
    [p],
  );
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
        <Chart
          name="provider-tokens"
          title={T.providerTokens}
          kind="stacked"
          xs={tokens.xs}
          bucket={width}
          series={tokens.keys.map((k, i) => ({ label: k, values: tokens.values[i]! }))}
          xLabel={T.when}
          xFormat={(x) => formatBucket(x, width)}
          yFormat={tokY}
        />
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
        return (
          <Chart
            key={key}
            name={`window-${key}`}
            title={items[0]!.windowLabel || key}
            kind="line"
            xs={xs}
            series={series}
            xLabel={T.when}
            xFormat={(x) => formatWhen(x)}
            yFormat={(v) => formatPercent(v)}
          />
        );
      })}
    </div>
  );
}
