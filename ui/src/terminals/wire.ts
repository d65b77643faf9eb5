// Connects the terminal entries to the conversation tabs: frames of each tab's
// engine, the jobs jobs_list reported, the bash calls of the rows read from
// its stored history, the release or end of its engine, and tabs that close
// (asked about first while a shell of theirs runs a command).

import { effect } from "@preact/signals";
import type { BatchScheduler } from "../conversation/batch";
import { RpcError } from "../rpc/client";
import type { AppStore } from "../state/store";
import type { Conversations } from "../engine/conversations";
import { ENGINE_TEXTS } from "../engine/texts";
import type { UiLogger } from "../log/logger";
import { addRunningCheck, type RunningQuestion } from "../state/close-guard";
import { Terminals, type RunningShell } from "./terminals";
import { TERMINAL_TEXTS } from "./texts";

export interface TerminalWiring {
  store: AppStore;
  conversations: Pick<Conversations, "listen" | "engineOf" | "onRelease" | "addBusyCheck">;
  log?: UiLogger;
  scheduler?: BatchScheduler;
  now?: () => number;
  inApp?: () => boolean;
}

export function connectTerminals(w: TerminalWiring): { terminals: Terminals; dispose: () => void } {
  const terminals = new Terminals({
    // Job requests never start an engine: a tab without one has no jobs to read.
    request: (tabId, type, params) => {
      const rpc = w.conversations.engineOf(tabId);
      if (!rpc || rpc.exited) return Promise.reject(new RpcError(ENGINE_TEXTS.notConnected));
      return rpc.request(type, params);
    },
    ...(w.log ? { log: w.log } : {}),
    ...(w.scheduler ? { scheduler: w.scheduler } : {}),
    ...(w.now ? { now: w.now } : {}),
    ...(w.inApp ? { inApp: w.inApp } : {}),
    engine: (tabId) => w.conversations.engineOf(tabId),
  });
  w.conversations.listen((tabId, frame) => terminals.frame(tabId, frame));
  // Letting a tab's engine go takes its job terminals along; running terminals keep the tab busy.
  const offRelease = w.conversations.onRelease((tabId, action) => {
    if (action === "engine" || action === "both") terminals.releaseJobs(tabId);
  });
  const offBusy = w.conversations.addBusyCheck((tabId) => terminals.hasRunning(tabId));
  // Closing a tab or the window ends its shells: a command still running in one is asked about first.
  const question = (running: RunningShell[]): RunningQuestion | undefined =>
    running.length === 0 ? undefined : { text: TERMINAL_TEXTS.stillRunning(running.map((r) => r.command)), answers: { keep: TERMINAL_TEXTS.keepRunning, discard: TERMINAL_TEXTS.endAndClose } };
  const offClose = addRunningCheck({
    ofTab: async (tabId) => question(await terminals.runningCommands(tabId)),
    ofWindow: async () => question(await terminals.runningCommands()),
    known: () => question(terminals.knownRunningCommands()),
  });
  const seenJobs = new Map<string, readonly Record<string, unknown>[]>();
  const seenStatus = new Map<string, string>();
  // Rows are looked through once each: appended rows from where the last look ended.
  const seenRows = new Map<string, { first: unknown; count: number }>();
  const stopEffect = effect(() => {
    const open = new Set<string>();
    for (const tab of w.store.tabs.value) {
      open.add(tab.id);
      const state = tab.state.value;
      if (state.status === "exited" && seenStatus.get(tab.id) !== "exited") terminals.engineEnded(tab.id);
      seenStatus.set(tab.id, state.status);
      const rows = state.items;
      const seen = seenRows.get(tab.id);
      const from = seen && seen.first === rows[0] && seen.count <= rows.length ? seen.count : 0;
      if (from < rows.length) terminals.historyCalls(tab.id, from === 0 ? rows : rows.slice(from));
      seenRows.set(tab.id, { first: rows[0], count: rows.length });
      const jobs = state.jobs;
      if (seenJobs.get(tab.id) !== jobs) {
        seenJobs.set(tab.id, jobs);
        if (jobs.length > 0) terminals.jobsListed(tab.id, jobs);
      }
    }
    for (const id of [...seenStatus.keys()]) {
      if (open.has(id)) continue;
      seenJobs.delete(id);
      seenStatus.delete(id);
      seenRows.delete(id);
      terminals.closeTab(id);
    }
  });
  const dispose = () => {
    stopEffect();
    offRelease();
    offBusy();
    offClose();
  };
  return { terminals, dispose };
}
