// After each settled turn the agent is asked for the session's statistics;
// their `sessionFile` names the file the conversation lives in. An agent that
// writes its file only once the first prompt arrives has none to tell at
// start, so this is where such a conversation learns it and can be restored
// after a restart.

import { errorText } from "../platform/errors";
import type { Frame, ReplyOf } from "../rpc/messages";
import type { UiLogger } from "../log/logger";
import type { AppStore } from "../state/store";

type Requester = (tabId: string, type: "get_session_stats") => Promise<ReplyOf<"get_session_stats">>;

/** A chat conversation's file joins the chat list (the list files itself by folder otherwise). */
export function rememberChatSession(store: AppStore, file: string): void {
  const list = store.chatSessions.peek();
  if (!list.includes(file)) store.chatSessions.value = [...list, file];
}

export class SessionStatsUpkeep {
  constructor(
    private readonly store: AppStore,
    private readonly request: Requester,
    private readonly log: UiLogger,
  ) {}

  /** Every frame of a tab's engine, before it is stepped into the tab. */
  receive(tabId: string, frame: Frame): void {
    if (frame.type === "session_settled") void this.refresh(tabId);
  }

  private async refresh(tabId: string): Promise<void> {
    let reply: ReplyOf<"get_session_stats">;
    try {
      reply = await this.request(tabId, "get_session_stats");
    } catch (err) {
      this.log.warn("conv", "conv.postTurn.failed", { tab: tabId, type: "get_session_stats", error: errorText(err) });
      return;
    }
    const file = reply?.sessionFile;
    const tab = this.store.tab(tabId)?.state.peek();
    if (!tab || typeof file !== "string" || !file || tab.sessionFile === file) return;
    this.store.updateTab(tabId, (t) => ({ ...t, sessionFile: file }));
    if (tab.area === "chat") rememberChatSession(this.store, file);
  }
}
