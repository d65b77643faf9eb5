// Messages the user queued are never lost to a stop: the agent may drop its
// queue when a turn is stopped, so the texts queued at the stop that were
// neither sent nor still queued when the turn ends go back to the composer.

import type { TabState } from "./types";
import { CONV_TEXTS as T } from "./texts";

/** The tab as the stop leaves it: what was queued, and when. */
export function markStop(tab: TabState, now: number): TabState {
  const texts = [...tab.queue.steering, ...tab.queue.followUp];
  if (texts.length === 0) return tab;
  return { ...tab, stopped: { texts, at: now } };
}

/** Takes one occurrence of `text` out of `pool`; false when it was not there. */
function takeOne(pool: string[], text: string): boolean {
  const at = pool.indexOf(text);
  if (at < 0) return false;
  pool.splice(at, 1);
  return true;
}

/**
 * At the end of a stopped turn (`agent_end`, then `session_settled`): the
 * unsent texts wait for the composer, with a notice. Texts still queued at
 * the turn's end are looked at again when the session settles, as an agent
 * may empty its queue between the two.
 */
export function returnUnsent(tab: TabState, now: number, settled: boolean): TabState {
  const stop = tab.stopped;
  if (!stop) return tab;
  const next: TabState = { ...tab };
  delete next.stopped;
  // Still queued, or sent since the stop: not lost.
  const queued = [...tab.queue.steering, ...tab.queue.followUp];
  const sent = tab.items.filter((r) => r.kind === "user" && r.at >= stop.at).map((r) => (r.kind === "user" ? r.text : ""));
  const kept: string[] = [];
  const unsent = stop.texts.filter((t) => {
    if (takeOne(queued, t)) kept.push(t);
    else if (!takeOne(sent, t)) return true;
    return false;
  });
  if (!settled && kept.length > 0) next.stopped = { texts: kept, at: stop.at };
  if (unsent.length === 0) return next;
  next.returned = [...(tab.returned ?? []), ...unsent];
  const row = { kind: "notice" as const, id: `notice-${tab.items.length}-${now}`, at: now, level: "info" as const, text: T.queueReturned(unsent.length) };
  next.items = [...tab.items, row];
  return next;
}

/** The texts given back, joined after what the composer already holds. */
export function withReturned(current: string, returned: string[]): string {
  const back = returned.join("\n\n");
  const typed = current.replace(/\s+$/, "");
  return typed ? `${typed}\n\n${back}` : back;
}
