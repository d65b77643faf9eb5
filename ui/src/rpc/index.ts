export * from "./client";
export * from "./chunks";
export * from "./dialogs";
export * from "../platform/engine-events";
export * from "./messages";
export { RPC_TEXTS } from "./texts";
