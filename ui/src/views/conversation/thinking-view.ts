// How much of the model's reasoning the rows show ("min": folded, "peek":
// the first lines, "max": all of it); the page sets it from the preference.
import { signal } from "@preact/signals";

export type ThinkingView = "min" | "peek" | "max";

export const thinkingView = signal<ThinkingView>("min");
