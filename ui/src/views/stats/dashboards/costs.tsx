// The "Custos" dashboard (costs).

import { useMemo } from "preact/hooks";
import { formatBucket, formatCost, formatInt, pivotByKey, type CostEntry, type Costs } from "../../../stats";
import { Chart } from "../chart";
import { DataTable, Figure } from "../table";
import { STATS_TEXTS as T } from "../texts";
import { type DashboardProps, orNone, costY } from "./common";

export function CostsDashboard({ data, window }: DashboardProps) {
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
        window,
      ),
    [c, window],
  );
  const totals = c.costSeries.reduce(
    (a, r) => ({
      cost: a.cost + (r.cost ?? 0),
      unpriced: a.unpriced + (r.unpricedRequests ?? 0),
      input: a.input + (r.costInput ?? 0),
      output: a.output + (r.costOutput ?? 0),
      cache: a.cache + (r.costCacheRead ?? 0) + (r.costCacheWrite ?? 0),
    }),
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
        bucket={86_400_000}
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
