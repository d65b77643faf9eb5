// The statistics views: the dashboards over the statistics API, the request
// detail and the session trace timeline.
export { StatsView } from "./stats-view";
export { STATS_TEXTS } from "./texts";
