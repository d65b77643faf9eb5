// The "Ferramentas" dashboard (tools).

import { useMemo } from "preact/hooks";
import { bucketMs, formatBucket, formatCost, formatInt, formatTokens, formatWhen, pivotByKey, type ToolRow, type Tools } from "../../../stats";
import { Chart } from "../chart";
import { DataTable, type Column } from "../table";
import { STATS_TEXTS as T } from "../texts";
import { type DashboardProps, orNone, intY } from "./common";

export function ToolsDashboard({ data, range, window }: DashboardProps) {
  const t = data.tools as Tools;
  const width = bucketMs(range);
  const calls = useMemo(
    () =>
      pivotByKey(
        t.series,
        width,
        (r) => r.timestamp,
        (r) => orNone(r.tool, T.noTool),
        (r) => r.calls,
        8,
        T.other,
        window,
      ),
    [t, width, window],
  );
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
      <Chart
        name="tool-calls"
        title={T.toolCalls}
        kind="stacked"
        xs={calls.xs}
        bucket={width}
        series={calls.keys.map((k, i) => ({ label: k, values: calls.values[i]! }))}
        xLabel={T.when}
        xFormat={(x) => formatBucket(x, width)}
        yFormat={intY}
      />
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
