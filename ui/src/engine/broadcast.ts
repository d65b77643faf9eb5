// Requests and slash commands that every live conversation engine must get
// at once (a server switched off, approvals forgotten). Each engine answers on
// its own; one failing is logged and does not hold the others back.

import type { EngineClient } from "../rpc/client";
import type { ParamsOf, RequestType } from "../rpc/messages";
import type { UiLogger } from "../log/logger";
import type { AppStore } from "../state/store";

export interface BroadcastDeps {
  store: AppStore;
  engineOf: (tabId: string) => EngineClient | undefined;
  log: UiLogger;
}

const failureText = (err: unknown) => (err instanceof Error ? err.message : String(err));

/** The engines of open tabs that are running now, each once. */
export function liveConversationEngines(deps: BroadcastDeps): EngineClient[] {
  const out = new Set<EngineClient>();
  for (const tab of deps.store.tabs.peek()) {
    const rpc = deps.engineOf(tab.id);
    if (rpc && !rpc.exited) out.add(rpc);
  }
  return [...out];
}

/** Sends one request to every live conversation engine, except `skip`; settles when all have answered. */
export async function broadcastRequest<K extends RequestType>(deps: BroadcastDeps, type: K, params: ParamsOf<K>, skip?: EngineClient): Promise<void> {
  const engines = liveConversationEngines(deps).filter((rpc) => rpc !== skip);
  await Promise.all(
    engines.map((rpc) =>
      rpc.request(type, params as Record<string, unknown>).then(
        () => undefined,
        (err: unknown) => deps.log.warn("engine", "engine.broadcast.failed", { type, proc: rpc.procId, error: failureText(err) }),
      ),
    ),
  );
}

/** Runs one slash command on every live conversation engine; the number of engines it reached. */
export async function broadcastSlash(deps: BroadcastDeps, command: string): Promise<number> {
  const engines = liveConversationEngines(deps);
  const results = await Promise.all(
    engines.map((rpc) =>
      rpc.slash(command).then(
        () => true,
        (err: unknown) => {
          deps.log.warn("engine", "engine.broadcastSlash.failed", { command, proc: rpc.procId, error: failureText(err) });
          return false;
        },
      ),
    ),
  );
  return results.filter(Boolean).length;
}
