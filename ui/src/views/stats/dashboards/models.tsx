// The "Modelos" dashboard (models).

import { useMemo } from "preact/hooks";
import type { ModelPerf } from "../../../platform/commands";
import {
  bucketMs,
  formatBucket,
  formatCost,
  formatDecimal,
  formatInt,
  formatMs,
  formatPercent,
  formatTokens,
  formatWhen,
  pivotByKey,
  type ModelDashboard,
  type ModelRow,
  type RangeSpan,
} from "../../../stats";
import { Chart } from "../chart";
import { DataTable } from "../table";
import { STATS_TEXTS as T } from "../texts";
import { type DashboardProps, orNone, intY } from "./common";

const modelName = (r: { model: string | null; provider: string | null }) => `${orNone(r.model, T.noModel)} · ${orNone(r.provider, T.noProvider)}`;

export function ModelsDashboard({ data, range, window }: DashboardProps) {
  const m = data.models as ModelDashboard;
  const perf = (data.perf ?? []) as ModelPerf[];
  const width = bucketMs(range);
  const requests = useMemo(
    () =>
      pivotByKey(
        m.modelSeries,
        width,
        (r) => r.timestamp,
        modelName,
        (r) => r.requests,
        8,
        T.other,
        window,
      ),
    [m, width, window],
  );
  const ttft = useMemo(() => averageByModel(m.modelPerformanceSeries, width, "avgTtft", window), [m, width, window]);
  const tps = useMemo(() => averageByModel(m.modelPerformanceSeries, width, "avgTokensPerSecond", window), [m, width, window]);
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
        <Chart
          name="model-requests"
          title={T.requestsPerModel}
          kind="stacked"
          xs={requests.xs}
          bucket={width}
          series={requests.keys.map((k, i) => ({ label: k, values: requests.values[i]! }))}
          xLabel={T.when}
          xFormat={xf}
          yFormat={intY}
        />
        <Chart name="model-ttft" title={T.ttftPerModel} kind="line" xs={ttft.xs} bucket={width} series={ttft.series} xLabel={T.when} xFormat={xf} yFormat={(v) => formatMs(v)} />
        <Chart name="model-tps" title={T.tpsPerModel} kind="line" xs={tps.xs} bucket={width} series={tps.series} xLabel={T.when} xFormat={xf} yFormat={(v) => formatDecimal(v)} />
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
function averageByModel(rows: ModelDashboard["modelPerformanceSeries"], width: number, field: "avgTtft" | "avgTokensPerSecond", window: RangeSpan | undefined) {
  const pivot = pivotByKey(
    rows,
    width,
    (r) => r.timestamp,
    modelName,
    () => 1,
    8,
    T.other,
    window,
  );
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
