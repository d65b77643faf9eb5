export * from "./logger";
export * from "./redact";
export { batchLines, LineFormatter, BATCH_MAX_CHARS } from "./format";
export * from "./observers";
