// Requests that every live conversation engine must receive (a login change,
// a setting all engines share); each failure is logged and the rest go on.

import type { App } from "../state/boot";
import type { ConversationRequests } from "../rpc/messages";
import { errorText } from "../platform/errors";

type BroadcastType = "auth_refresh" | "config_set" | "mcp_reconnect" | "mcp_toggle";

export function broadcast<K extends BroadcastType>(app: App, type: K, params: ConversationRequests[K]["params"]): void {
  for (const tab of app.store.tabs.peek()) {
    const engine = app.conversations.engineOf(tab.id);
    if (!engine || engine.exited) continue;
    engine.request(type, params as Record<string, unknown>).catch((err: unknown) => app.log.warn("engine", "engine.broadcast.failed", { type, error: errorText(err) }));
  }
}
