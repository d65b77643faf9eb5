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

/**
 * The state after a failed check or download that the native side did not
 * report itself (the call failed): phase "error" with the message, progress
 * dropped, everything else kept. With no state known yet, the copy counts as
 * installable with an unknown version, so no reason is made up.
 */
export function failedUpdateState(previous: UpdateState | undefined, message: string): UpdateState {
  const { downloaded: _downloaded, total: _total, ...kept } = previous ?? { phase: "idle", current: "", installable: true };
  return { ...kept, phase: "error", error: message };
}
