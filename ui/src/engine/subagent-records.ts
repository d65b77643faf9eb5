// Keeping a conversation's sub-agent records current: after a settled turn of
// a conversation that has sub-agents, the agent's own list (get_subagents) is
// merged in; the row lists of sub-agents nobody looks at are dropped after ten
// minutes without frames, checked at most once a minute per tab.

import { pruneSubagentStreams } from "../conversation/step";
import { isObject, shortText } from "../conversation/text";
import type { SubagentRecord } from "../conversation/types";
import { errorText } from "../platform/errors";
import type { Frame } from "../rpc/messages";
import type { UiLogger } from "../log/logger";
import type { AppStore } from "../state/store";
import { asTabState } from "./tab-state";

export const PRUNE_EVERY_MS = 60_000;

/** Merges the reply of get_subagents (a list, or records by id) into the records. */
export function mergeSubagentList(records: Record<string, SubagentRecord>, reply: unknown, now: number): Record<string, SubagentRecord> {
  const raw = isObject(reply) ? reply.subagents : undefined;
  const list = Array.isArray(raw) ? raw : isObject(raw) ? Object.entries(raw).map(([id, r]) => (isObject(r) ? { id, ...r } : r)) : [];
  let next = records;
  for (const r of list) {
    if (!isObject(r) || typeof r.id !== "string" || !r.id) continue;
    const prev = next[r.id];
    const rec: SubagentRecord = { agent: "", status: "pending", ...prev, ...r, id: r.id, updatedAt: now };
    rec.firstSeenAt = prev?.firstSeenAt ?? now;
    const intent = shortText(rec.lastIntent);
    if (intent !== undefined) rec.lastIntent = intent;
    else delete rec.lastIntent;
    next = { ...next, [r.id]: rec };
  }
  return next;
}

type Requester = (tabId: string, type: "get_subagents") => Promise<unknown>;

export class SubagentUpkeep {
  private readonly shown = new Map<string, Set<string>>();
  private readonly lastPrune = new Map<string, number>();

  constructor(
    private readonly store: AppStore,
    private readonly request: Requester,
    private readonly log: UiLogger,
    private readonly now: () => number,
  ) {}

  /** The sub-agents whose rows a view shows are never dropped. */
  setShown(tabId: string, subagentId: string, shown: boolean): void {
    let set = this.shown.get(tabId);
    if (!set) this.shown.set(tabId, (set = new Set()));
    if (shown) set.add(subagentId);
    else set.delete(subagentId);
  }

  /** Every frame of a tab's engine, before it is stepped into the tab. */
  receive(tabId: string, frame: Frame): void {
    const now = this.now();
    if (now - (this.lastPrune.get(tabId) ?? 0) >= PRUNE_EVERY_MS) {
      this.lastPrune.set(tabId, now);
      const shown = this.shown.get(tabId) ?? new Set<string>();
      this.store.updateTab(tabId, (t) => {
        const pruned = pruneSubagentStreams(asTabState(t), now, shown);
        return pruned === asTabState(t) ? t : { ...t, subagentStreams: pruned.subagentStreams };
      });
    }
    // The settled frame is applied right after this: look at the records then.
    if (frame.type === "session_settled") queueMicrotask(() => void this.refresh(tabId));
  }

  private async refresh(tabId: string): Promise<void> {
    const t = this.store.tab(tabId)?.state.peek();
    if (!t || Object.keys(t.subagents).length === 0) return;
    try {
      const reply = await this.request(tabId, "get_subagents");
      this.store.updateTab(tabId, (s) => ({ ...s, subagents: mergeSubagentList(s.subagents, reply, this.now()) }));
    } catch (err) {
      this.log.warn("conv", "conv.subagents.failed", { tab: tabId, error: errorText(err) });
    }
  }

  forget(tabId: string): void {
    this.shown.delete(tabId);
    this.lastPrune.delete(tabId);
  }
}
