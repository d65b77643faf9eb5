export * from "./bridge";
export * from "./commands";
