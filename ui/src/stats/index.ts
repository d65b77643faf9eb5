// Statistics: the client of the statistics API, the store behind the
// dashboards, and the shaping of replies for charts and the trace timeline.
export * from "./client";
export * from "./errors";
export * from "./format";
export * from "./paths";
export * from "./shape";
export * from "./store";
export * from "./trace-layout";
export type * from "./types";
