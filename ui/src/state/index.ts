export * from "./document";
export * from "./prefs";
export * from "./saver";
export * from "./store";
export * from "./tab";
export * from "./update-loop";
export { PathsCache } from "./paths";
