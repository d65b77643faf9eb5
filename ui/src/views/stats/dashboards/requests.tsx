// The "Requisições" dashboard (requests).

import { formatCost, formatInt, formatMs, formatTokens, formatWhen, type RequestRecord } from "../../../stats";
import { WindowedTable, type Column } from "../table";
import { STATS_TEXTS as T } from "../texts";
import { type DashboardProps, orNone } from "./common";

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
      <WindowedTable
        caption={`${T.recent} · ${T.rowsShown(formatInt(recent.length))}`}
        name="recent"
        rows={recent}
        rowKey={(r) => String(r.id)}
        onOpen={(r) => void store.openRequest(r)}
        columns={REQUEST_COLUMNS}
        height={420}
      />
      <WindowedTable
        caption={`${T.recentErrors} · ${T.rowsShown(formatInt(errors.length))}`}
        name="errors"
        rows={errors}
        rowKey={(r) => String(r.id)}
        onOpen={(r) => void store.openRequest(r)}
        columns={[...REQUEST_COLUMNS.slice(0, 3), { label: T.errors, value: (r) => r.errorMessage ?? "—", class: "error-text" }]}
        height={240}
      />
    </div>
  );
}
