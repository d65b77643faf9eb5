export * from "./bridge";
export * from "./commands";
export * from "./events";
export * from "./window";
export * from "./dialog";
export * from "./opener";
