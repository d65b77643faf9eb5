export * from "./pool";
export * from "./control";
export * from "./conversations";
export { HeldSessionError } from "./lifecycle";
export { FOLLOW_INTERVAL_MS } from "./following";
export * from "./sweep";
export { ENGINE_TEXTS } from "./texts";
