export * from "./types";
export * from "./step";
export * from "./history";
export * from "./errors";
export * from "./batch";
export { markStop, withReturned } from "./queue-return";
export { messageText, thinkingText, shortText, formatCount } from "./text";
export { CONV_TEXTS } from "./texts";
