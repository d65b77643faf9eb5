// The idle sweep: every few seconds, tabs nobody used for a while give back
// their engine, and old ones their rows too; long retries of hidden tabs end.

import { errorText } from "../platform/bridge";
import type { EngineClient } from "../rpc/client";
import type { UiLogger } from "../log/logger";
import type { AppStore } from "../state/store";
import type { TabActivity } from "./activity";
import type { FrameIntake } from "./frames";

export const SWEEP_INTERVAL_MS = 5000;
export const IDLE_RELEASE_MS = 30_000;
export const KEEP_RECENT = 3;
export const LONG_RETRY_MS = 60_000;

export type ReleaseAction = "engine" | "rows" | "both";

export interface SweepInput {
  active: boolean;
  idleMs: number;
  busy: boolean;
  /** Among the KEEP_RECENT most recently activated tabs. */
  recent: boolean;
  hasRows: boolean;
  hasSessionFile: boolean;
  hasEngine: boolean;
}

/** What the sweep releases of one tab. */
export function sweepDecision(t: SweepInput): ReleaseAction | undefined {
  if (t.active || t.idleMs < IDLE_RELEASE_MS || t.busy) return undefined;
  const old = !t.recent && t.hasRows && t.hasSessionFile;
  if (t.hasEngine) return old ? "both" : "engine";
  return old ? "rows" : undefined;
}

export interface SweepDeps {
  store: AppStore;
  log: UiLogger;
  now: () => number;
  activity: TabActivity;
  frames: FrameIntake;
  engines: { engineOf(tabId: string): EngineClient | undefined; has(tabId: string): boolean };
  isBusy: (tabId: string) => boolean;
  release: (tabId: string, action: ReleaseAction) => void;
  /** Run after every round: released tabs may be followed now. */
  afterRound: () => void;
}

export class Sweeper {
  private timer: ReturnType<typeof setInterval> | undefined;

  constructor(private readonly deps: SweepDeps) {}

  start(): void {
    this.timer ??= setInterval(() => this.round(), SWEEP_INTERVAL_MS);
  }

  stop(): void {
    if (this.timer !== undefined) clearInterval(this.timer);
    this.timer = undefined;
  }

  /** One round of the idle sweep. */
  round(): void {
    const { store, log, activity, frames, engines } = this.deps;
    const activeId = store.activeId.peek();
    const now = this.deps.now();
    const top = new Set(
      activity
        .recent()
        .filter((id) => store.tab(id))
        .slice(0, KEEP_RECENT),
    );
    for (const tab of store.tabs.peek()) {
      const id = tab.id;
      const t = tab.state.peek();
      const retry = frames.retry(id);
      const rpc = engines.engineOf(id);
      if (id !== activeId && retry && !retry.aborted && retry.delayMs > LONG_RETRY_MS && rpc) {
        retry.aborted = true;
        rpc.request("abort_retry").then(
          () => log.info("engine", "engine.retry.aborted", { tab: id }),
          (err: unknown) => log.warn("engine", "engine.retry.abort.failed", { tab: id, error: errorText(err) }),
        );
      }
      const action = sweepDecision({
        active: id === activeId,
        idleMs: now - activity.lastUsed(id),
        busy: this.deps.isBusy(id),
        recent: top.has(id),
        hasRows: t.items.length > 0,
        hasSessionFile: t.sessionFile !== undefined,
        hasEngine: engines.has(id),
      });
      if (action) this.deps.release(id, action);
    }
    this.deps.afterRound();
  }
}
