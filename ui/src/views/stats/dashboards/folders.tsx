// The "Pastas" dashboard (folders).

import { formatCost, formatInt, formatPercent, formatTokens, formatWhen, type FolderEntry } from "../../../stats";
import { DataTable } from "../table";
import { STATS_TEXTS as T } from "../texts";
import { type DashboardProps, orNone } from "./common";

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
