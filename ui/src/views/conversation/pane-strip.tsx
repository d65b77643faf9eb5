// The line above a conversation's rows, shown while it has something to say:
// the status line (the retry countdown and the agent's own entries), the
// token rate, and the button that opens the sub-agent panel.

import { Badge } from "../../design/components";
import { RateIcon, SubagentIcon } from "../../design/icons";
import type { ConversationTab } from "../../state/tab";
import { CONV_VIEW_TEXTS as T } from "./texts";
import "./pane-strip.css";

const LIVE = new Set(["pending", "started", "running"]);

/** Tokens per second of the last window, rounded; undefined without a usable window. */
export function tokensPerSecond(rate: { tokens: number; windowMs: number } | undefined): number | undefined {
  if (!rate || !(rate.windowMs > 0) || !(rate.tokens >= 0)) return undefined;
  return Math.round((rate.tokens * 1000) / rate.windowMs);
}

export function PaneStrip(props: { tab: ConversationTab; subagentsOpen: boolean; onSubagents: () => void }) {
  const { tab } = props;
  const status = Object.entries(tab.statusLine);
  const rate = tab.status === "running" ? tokensPerSecond(tab.tokenRate) : undefined;
  const subagents = Object.values(tab.subagents);
  const live = subagents.filter((s) => LIVE.has(s.status)).length;
  if (status.length === 0 && rate === undefined && subagents.length === 0) return null;
  return (
    <div class="pane-strip">
      <div class="pane-strip-status" role="status">
        {status.map(([key, text]) => (
          <span key={key} class="status-entry" data-status-key={key}>
            {text}
          </span>
        ))}
      </div>
      {rate !== undefined && (
        <span class="token-rate" title={T.tokenRateTitle} data-token-rate={rate}>
          <RateIcon class="icon-sm" aria-hidden />
          {T.tokensPerSecond(rate)}
        </span>
      )}
      {subagents.length > 0 && (
        <button type="button" class={`btn btn-ghost btn-sm${props.subagentsOpen ? " on" : ""}`} aria-pressed={props.subagentsOpen} data-action="subagents" onClick={props.onSubagents}>
          <SubagentIcon class="icon-sm" aria-hidden />
          {T.subagentsOf(subagents.length)}
          {live > 0 && <Badge tone="accent">{live}</Badge>}
        </button>
      )}
    </div>
  );
}
