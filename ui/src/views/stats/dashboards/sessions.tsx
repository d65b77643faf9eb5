// The "Sessões" dashboard (sessions).

import { formatCost, formatInt, formatTokens, formatWhen, type SessionItem } from "../../../stats";
import { DataTable } from "../table";
import { STATS_TEXTS as T } from "../texts";
import { type DashboardProps } from "./common";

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
