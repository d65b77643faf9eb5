// Requests that every live conversation engine must receive (a login change,
// a setting all engines share); each failure is logged and the rest go on.

import type { SettingsHost } from "./host";
import type { ConversationRequests } from "../rpc/messages";
import { broadcastRequest } from "../engine/broadcast";

type BroadcastType = "auth_refresh" | "config_set" | "mcp_reconnect" | "mcp_toggle";

export function broadcast<K extends BroadcastType>(app: SettingsHost, type: K, params: ConversationRequests[K]["params"]): void {
  void broadcastRequest({ store: app.store, engineOf: (tabId) => app.conversations.engineOf(tabId), log: app.log }, type, params);
}
