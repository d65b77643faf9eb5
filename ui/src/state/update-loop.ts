// Checks for updates every 6 hours (first run 30 s after start) and downloads
// an installable one unless the user turned automatic updates off.

import type { UpdateState } from "../platform/commands";

export const UPDATE_FIRST_RUN_MS = 30_000;
export const UPDATE_PERIOD_MS = 21_600_000;

/** How long to wait before checking; 0 means check now. */
export function updateWait(state: UpdateState | undefined, now: number): number {
  if (state && (state.phase === "checking" || state.phase === "downloading" || state.phase === "ready")) return UPDATE_PERIOD_MS;
  const checkedAt = state?.checkedAt;
  if (typeof checkedAt !== "number") return 0;
  const age = now - checkedAt;
  return age >= UPDATE_PERIOD_MS ? 0 : UPDATE_PERIOD_MS - age;
}
