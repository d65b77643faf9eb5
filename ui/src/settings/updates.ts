// The updates section: a status line built from the update state (kept in
// the store from `update_state` and "update:state"), and the three actions.
// A failed check or download is shown as the native side worded it: in red
// when the user started it, quietly (when, and a way to check now) when the
// background loop did.

import { signal } from "@preact/signals";
import { call, type UpdateState } from "../platform/commands";
import { errorText } from "../platform/errors";
import type { UiLogger } from "../log/logger";
import type { AppStore, UpdateAttempt } from "../state/store";
import { failedUpdateState } from "../state/update-loop";
import { SETTINGS_TEXTS as T } from "./texts";

export type UpdateAction = "check" | "download" | "restart";

/** The buttons the section offers in each phase. */
export function updateActions(state: UpdateState | undefined): UpdateAction[] {
  switch (state?.phase) {
    case undefined:
    case "idle":
    case "error":
      return ["check"];
    case "available":
      return state.installable ? ["check", "download"] : ["check"];
    case "ready":
      return ["restart"];
    case "checking":
    case "downloading":
      return [];
  }
}

const UNITS = ["B", "KB", "MB", "GB"];

export function byteSize(n: number): string {
  let v = n;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u += 1;
  }
  return u === 0 ? `${v} ${UNITS[0]}` : `${v.toFixed(v < 10 ? 1 : 0).replace(".", ",")} ${UNITS[u]}`;
}

export interface UpdateStatus {
  line: string;
  /** Downloaded of total while a download runs. */
  progress?: string;
  /** Fraction 0..1 when the total is known. */
  fraction?: number;
  error?: string;
  /** A failure nobody asked to see: the native side's words, shown muted. */
  quiet?: string;
  /** When that quiet failure happened, when known. */
  attemptAt?: number;
}

/** The status line of the section; `attempt` says who started the last check or download. */
export function updateStatus(state: UpdateState | undefined, attempt?: UpdateAttempt): UpdateStatus {
  if (!state) return { line: T.updateUnknown };
  const version = state.version ?? "";
  switch (state.phase) {
    case "idle":
      return { line: state.checkedAt === undefined ? T.updateIdle : T.updateUpToDate };
    case "checking":
      return { line: T.updateChecking };
    case "available":
      return { line: T.updateAvailable(version) };
    case "downloading": {
      const done = state.downloaded ?? 0;
      const out: UpdateStatus = { line: T.updateDownloading(version), progress: T.updateProgress(byteSize(done), state.total === undefined ? undefined : byteSize(state.total)) };
      if (state.total !== undefined && state.total > 0) out.fraction = Math.min(1, done / state.total);
      return out;
    }
    case "ready":
      return { line: T.updateReady(version) };
    case "error": {
      if (attempt?.by === "user") return { line: T.updateFailed, error: state.error ?? T.updateFailed };
      const out: UpdateStatus = { line: T.updateAutoFailed, quiet: state.error ?? T.updateFailed };
      if (attempt) out.attemptAt = attempt.at;
      return out;
    }
  }
}

export class UpdatesStore {
  readonly busy = signal<UpdateAction | undefined>(undefined);
  /** The failure of the last action the user started (a rejected call). */
  readonly actionError = signal<string | undefined>(undefined);

  constructor(
    private readonly store: AppStore,
    private readonly log: UiLogger,
  ) {}

  async run(action: UpdateAction): Promise<void> {
    if (this.busy.peek() !== undefined) return;
    this.busy.value = action;
    this.actionError.value = undefined;
    if (action !== "restart") this.store.updateAttempt.value = { by: "user", at: Date.now() };
    try {
      if (action === "restart") {
        await call("update_restart");
      } else {
        this.store.update.value = await call(action === "check" ? "update_check" : "update_download");
      }
    } catch (err) {
      const message = errorText(err);
      this.log.warn("update", "update.action.failed", { action, error: message });
      // A restart that cannot happen leaves the state as it is ("ready" stays).
      if (action === "restart") this.actionError.value = message;
      else this.store.update.value = failedUpdateState(this.store.update.peek(), message);
    } finally {
      this.busy.value = undefined;
    }
  }
}
