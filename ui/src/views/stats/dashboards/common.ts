// What the dashboards share: the props each gets, and the formats of their
// charts' axes.

import { formatCost, formatInt, formatTokens, type RangeKey, type StatsStore, type RangeSpan } from "../../../stats";

export interface DashboardProps {
  data: Record<string, unknown>;
  range: RangeKey;
  /** The span the range covered when the figures were read; none for "all". */
  window?: RangeSpan;
  store: StatsStore;
}

export const orNone = (v: string | null | undefined, none: string) => (v === null || v === undefined || v === "" ? none : v);
export const costY = (v: number | null) => formatCost(v);
export const intY = (v: number | null) => formatInt(v);
export const tokY = (v: number | null) => formatTokens(v);
