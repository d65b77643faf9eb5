// The statistics API's request paths: the routes the views read and the
// query strings they carry. Values are percent-encoded so a search text or a
// folder with "&", "#", "+" or spaces reaches the router as typed.

export const STATS_ROUTES = {
  overview: "/api/stats/overview",
  costs: "/api/stats/costs",
  folders: "/api/stats/folders",
  tools: "/api/stats/tools",
  providers: "/api/stats/providers",
  providerWindows: "/api/stats/provider-windows",
  modelDashboard: "/api/stats/model-dashboard",
  speed: "/api/stats/speed",
  recent: "/api/stats/recent",
  errors: "/api/stats/errors",
  frustration: "/api/stats/frustration",
  gain: "/api/stats/gain",
  sessions: "/api/sessions",
  trace: "/api/session/trace",
  entry: "/api/session/entry",
} as const;

export type StatsRoute = (typeof STATS_ROUTES)[keyof typeof STATS_ROUTES];

/** The ranges the picker offers; "24h" is the router's default and sends no `range`. */
export const RANGES = ["1h", "24h", "7d", "30d", "90d", "all"] as const;
export type RangeKey = (typeof RANGES)[number];
export const DEFAULT_RANGE: RangeKey = "24h";

export type QueryValue = string | number | null | undefined;

/** A route with its query; absent values are left out, present ones encoded. */
export function statsPath(route: StatsRoute, query: Record<string, QueryValue> = {}): string {
  const parts: string[] = [];
  for (const [name, value] of Object.entries(query)) {
    if (value === undefined || value === null) continue;
    parts.push(`${encodeURIComponent(name)}=${encodeURIComponent(String(value))}`);
  }
  return parts.length ? `${route}?${parts.join("&")}` : route;
}

/** The `range` parameter of a picker value (none for the default window). */
export function rangeParam(range: RangeKey): string | undefined {
  return range === DEFAULT_RANGE ? undefined : range;
}

/** A ranged route: the picker's window plus the route's own parameters. */
export function rangedPath(route: StatsRoute, range: RangeKey, query: Record<string, QueryValue> = {}): string {
  return statsPath(route, { range: rangeParam(range), ...query });
}

/** One request in full: "/api/request/<id>". */
export function requestPath(id: number | string): string {
  return `/api/request/${encodeURIComponent(String(id))}`;
}

/** Bucket width the router uses for a range, in milliseconds. */
export function bucketMs(range: RangeKey): number {
  if (range === "1h") return 300_000;
  if (range === "24h") return 3_600_000;
  return 86_400_000;
}

/** The span a range shows at a given now (the time its figures were read); none for "all". */
export function rangeWindow(range: RangeKey, now: number): { from: number; to: number } | undefined {
  const since = rangeSince(range, now);
  return since === undefined ? undefined : { from: since, to: now };
}

/** Start of the range's window for a given now, or undefined for "all". */
export function rangeSince(range: RangeKey, now: number): number | undefined {
  switch (range) {
    case "1h":
      return now - 3_600_000;
    case "24h":
      return now - 86_400_000;
    case "7d":
      return now - 604_800_000;
    case "30d":
      return now - 2_592_000_000;
    case "90d":
      return now - 7_776_000_000;
    case "all":
      return undefined;
  }
}
