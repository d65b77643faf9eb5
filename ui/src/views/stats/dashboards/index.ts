// The dashboards: each one takes the replies its paths gave (see
// dashboardRequests) and shows figures, charts and tables. They only present;
// anything they change goes through the statistics store.
export type { DashboardProps } from "./common";
export { OverviewDashboard } from "./overview";
export { CostsDashboard } from "./costs";
export { ModelsDashboard } from "./models";
export { ProvidersDashboard } from "./providers";
export { ToolsDashboard } from "./tools";
export { SpeedDashboard } from "./speed";
export { FoldersDashboard } from "./folders";
export { REQUEST_COLUMNS, REQUEST_LIMITS, RequestsDashboard } from "./requests";
export { SessionsDashboard } from "./sessions";
export { GainDashboard } from "./gain";
export { FrustrationDashboard } from "./frustration";
