// The reasoning levels a conversation's picker offers: the agent's own list
// for the current model (asked once the engine is ready and again after each
// model change), shown with Portuguese names while the values sent back stay
// the agent's.

import { errorText } from "../platform/errors";
import type { Frame, ReplyOf } from "../rpc/messages";
import type { UiLogger } from "../log/logger";
import type { AppStore } from "../state/store";

/** Every level the agent protocol knows, the picker's list until the agent has told its own. */
export const KNOWN_THINKING_LEVELS = ["off", "minimal", "low", "medium", "high", "xhigh", "max"] as const;

export const THINKING_LABELS: Readonly<Record<string, string>> = {
  off: "Desligado",
  minimal: "Mínimo",
  low: "Baixo",
  medium: "Médio",
  high: "Alto",
  xhigh: "Muito alto",
  max: "Máximo",
};

export interface ThinkingChoice {
  value: string;
  label: string;
}

/** A level's name on screen; a level this interface does not know shows as the agent calls it. */
export function thinkingLabel(level: string): string {
  return Object.hasOwn(THINKING_LABELS, level) ? THINKING_LABELS[level]! : level;
}

/** The picker's choices: the agent's levels (else every known one), and the current level even when it is not among them. */
export function thinkingChoices(levels: readonly string[] | undefined, current: string | undefined): ThinkingChoice[] {
  const list = levels && levels.length > 0 ? [...levels] : [...KNOWN_THINKING_LEVELS];
  if (current && !list.includes(current)) list.push(current);
  return list.map((value) => ({ value, label: thinkingLabel(value) }));
}

type Requester = (tabId: string, type: "get_available_thinking_levels") => Promise<ReplyOf<"get_available_thinking_levels">>;

export class ThinkingLevels {
  private readonly asked = new Map<string, number>();

  constructor(
    private readonly store: AppStore,
    private readonly request: Requester,
    private readonly log: UiLogger,
  ) {}

  /** Every frame of a tab's engine: a new model may reason at other levels. */
  receive(tabId: string, frame: Frame): void {
    if (frame.type === "model_changed") void this.load(tabId);
  }

  /** Asks the tab's engine for its levels; an older answer never replaces a newer one. */
  async load(tabId: string): Promise<void> {
    const ticket = (this.asked.get(tabId) ?? 0) + 1;
    this.asked.set(tabId, ticket);
    let reply: ReplyOf<"get_available_thinking_levels">;
    try {
      reply = await this.request(tabId, "get_available_thinking_levels");
    } catch (err) {
      this.log.warn("conv", "conv.thinkingLevels.failed", { tab: tabId, error: errorText(err) });
      return;
    }
    if (this.asked.get(tabId) !== ticket) return;
    const raw: unknown = reply?.levels;
    if (!Array.isArray(raw)) return;
    const levels = raw.filter((l): l is string => typeof l === "string" && l !== "");
    this.store.updateTab(tabId, (t) => ({ ...t, thinkingLevels: levels }));
  }

  forget(tabId: string): void {
    this.asked.delete(tabId);
  }
}
