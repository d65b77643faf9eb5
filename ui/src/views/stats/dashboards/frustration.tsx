// The "Frustração" dashboard (frustration).

import { formatDay, formatInt, formatPercent, type Frustration } from "../../../stats";
import { DataTable, Figure } from "../table";
import { STATS_TEXTS as T } from "../texts";
import { type DashboardProps } from "./common";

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
