// Reads a tab's rows from its session file.

import { call } from "../platform/commands";
import { replayHistory } from "../conversation/history";
import type { AgentMessage } from "../rpc/messages";
import type { UiLogger } from "../log/logger";
import type { AppStore } from "../state/store";
import type { ConversationTab } from "../state/tab";

export class HistoryReader {
  constructor(
    private readonly store: AppStore,
    private readonly log: UiLogger,
  ) {}

  /** Replaces the tab's rows with its file's history; resolves whether it worked. */
  async read(tabId: string): Promise<boolean> {
    const file = this.store.tab(tabId)?.state.peek().sessionFile;
    if (!file) return false;
    this.store.updateTab(tabId, (t) => ({ ...t, historyLoading: true }));
    const stop = this.log.time("conv", "conv.history", { tab: tabId });
    try {
      const tr = await call("session_transcript", { path: file });
      const settled = !this.store.tab(tabId)?.state.peek().external;
      const replay = replayHistory(tr.messages as AgentMessage[], { settled, sessionFile: file });
      this.store.updateTab(tabId, (t) => {
        if (t.sessionFile !== file) return { ...t, historyLoading: false };
        const next: ConversationTab = { ...t, items: replay.rows, subagents: { ...replay.subagents, ...t.subagents }, historyLoading: false };
        // Until an engine answers get_state, the file's last choices are the truest guess.
        if (tr.thinkingLevel !== undefined && next.thinkingLevel === undefined) next.thinkingLevel = tr.thinkingLevel;
        if (tr.model !== undefined && next.model === undefined) {
          // The file names the model by id; the provider is filled in once the list knows it.
          const known = this.store.models.peek().find((m) => m.id === tr.model || `${m.provider}/${m.id}` === tr.model);
          next.model = known ?? { provider: "", id: tr.model };
        }
        return next;
      });
      stop({ messages: tr.messages.length });
      return true;
    } catch (err) {
      this.log.error("conv", "conv.history.failed", err, { tab: tabId });
      this.store.updateTab(tabId, (t) => ({ ...t, historyLoading: false }));
      return false;
    }
  }
}
