// The "Visão geral" dashboard (overview).

import { useMemo } from "preact/hooks";
import { bucketMs, formatBucket, formatCost, formatDecimal, formatInt, formatMs, formatPercent, formatTokens, seriesColumns, type Overview } from "../../../stats";
import { Chart } from "../chart";
import { DataTable, Figure } from "../table";
import { STATS_TEXTS as T } from "../texts";
import { type DashboardProps, costY, intY, tokY } from "./common";

export function OverviewDashboard({ data, range, window }: DashboardProps) {
  const o = data.overview as Overview;
  const width = bucketMs(range);
  const cols = useMemo(() => seriesColumns(o.timeSeries, width, ["requests", "errors", "tokens", "cost"], window), [o, width, window]);
  const t = o.overall;
  // The time axis every chart here shares.
  const time = { xs: cols.xs, bucket: width, xLabel: T.when, xFormat: (x: number) => formatBucket(x, width) };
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
          {...time}
          series={[
            { label: T.requests, values: cols.columns[0]! },
            { label: T.errors, values: cols.columns[1]! },
          ]}
          yFormat={intY}
        />
        <Chart name="overview-tokens" title={T.tokensOverTime} kind="line" {...time} series={[{ label: T.tokens, values: cols.columns[2]! }]} yFormat={tokY} />
        <Chart name="overview-cost" title={T.costOverTime} kind="bars" {...time} series={[{ label: T.cost, values: cols.columns[3]! }]} yFormat={costY} />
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
