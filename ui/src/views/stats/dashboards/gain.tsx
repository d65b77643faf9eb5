// The "Economia" dashboard (savings).

import { formatBucket, formatInt, formatTokens, type Gain } from "../../../stats";
import { Chart } from "../chart";
import { Figure } from "../table";
import { STATS_TEXTS as T } from "../texts";
import { type DashboardProps, tokY } from "./common";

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
