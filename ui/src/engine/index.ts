export * from "./pool";
export * from "./control";
export * from "./conversations";
export { ENGINE_TEXTS } from "./texts";
