// Notification items: what a finished turn, a failure, a pending question or
// a finished sub-agent looks like as a banner or a desktop notification.
// Pure functions of the tab's state; the client decides when and where.

import type { PendingQuestion } from "../rpc/dialogs";
import type { ErrorKind, Row } from "../conversation/types";
import type { ConversationTab } from "../state/tab";
import { baseName } from "../state/tab";
import { NOTIFY_TEXTS as T } from "./texts";

export type NotifyKind = "done" | "permission" | "question" | "error" | "subagent";
export type ActionTone = "primary" | "danger";

export interface NotifyAction {
  id: string;
  label: string;
  tone?: ActionTone;
}

export interface NotifyFact {
  label: string;
  value: string;
}

export interface NotifyRequest {
  method: string;
  title?: string;
  message?: string;
  options?: string[];
  questions?: unknown[];
  approval?: { tool: string; details?: string };
  secret?: boolean;
  choice?: unknown;
}

export interface NotifyItem {
  id: string;
  key: string;
  kind: NotifyKind;
  tabId: string;
  requestId?: string;
  subagentId?: string;
  label: string;
  title: string;
  body: string;
  detail?: string;
  meta?: string;
  seconds: number;
  sticky?: boolean;
  at: number;
  markdown?: string;
  facts?: NotifyFact[];
  reply?: boolean;
  request?: NotifyRequest;
  error?: { kind: ErrorKind; provider?: string; resetsAt?: number };
  actions?: NotifyAction[];
}

export const BODY_MAX = 180;
export const QUESTION_MAX = 220;
export const MARKDOWN_MAX = 20_000;
const DETAIL_LINES = 4;
const DETAIL_MAX = 400;
/** A select with more options than this is answered in the conversation. */
const SHORT_SELECT = 3;

/** Item ids: "n-", the time in base 36 and a counter of the page. */
export class ItemIds {
  private counter = 0;
  next(now: number): string {
    this.counter += 1;
    return `n-${now.toString(36)}-${this.counter}`;
  }
}

/** Cuts a text to `max` characters, the last of them "…". */
export function cut(text: string, max: number): string {
  const chars = Array.from(text);
  return chars.length <= max ? text : `${chars.slice(0, max - 1).join("")}…`;
}

/** Markdown as one short plain line: code blocks as " [código] ", marks removed, white space collapsed. */
export function plainText(markdown: string, max = BODY_MAX): string {
  const text = markdown
    .replace(/```[\s\S]*?(?:```|$)/g, T.code)
    .replace(/~~~[\s\S]*?(?:~~~|$)/g, T.code)
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\[([^\]]+)\]\([^)]*\)/g, "$1")
    .replace(/`([^`]*)`/g, "$1")
    .replace(/^\s{0,3}#{1,6}\s+/gm, "")
    .replace(/^\s{0,3}>\s?/gm, "")
    .replace(/^\s*(?:[-*+]|\d+[.)])\s+/gm, "")
    .replace(/^\s*(?:[-*_]\s*){3,}$/gm, " ")
    .replace(/(\*\*|__|~~)(.+?)\1/g, "$2")
    .replace(/(^|[^\w*])[*_]([^*_\n]+)[*_](?=$|[^\w*])/g, "$1$2")
    .replace(/<\/?[a-z][^>]*>/gi, "")
    .replace(/\s+/g, " ")
    .trim();
  return cut(text, max);
}

export function formatDuration(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ${String(s % 60).padStart(2, "0")}s`;
  return `${Math.floor(m / 60)}h ${String(m % 60).padStart(2, "0")}m`;
}

/** Token counts: thousands as "k" with one decimal. */
export function formatTokens(n: number): string {
  return n >= 1000 ? `${(n / 1000).toFixed(1)}k` : String(Math.round(n));
}

/** Costs in dollars with two decimals and a decimal comma. */
export function formatCost(dollars: number): string {
  return `$${dollars.toFixed(2).replace(".", ",")}`;
}

/** The conversation's title, else the last component of its folder. */
export function tabTitle(tab: ConversationTab): string {
  return tab.title.trim() || baseName(tab.cwd);
}

/** What the page needs to fill an item's common keys. */
export interface ItemBase {
  id: string;
  at: number;
  seconds: number;
}

/** Usage the frames of one turn reported. */
export interface TurnUsage {
  tokens: number;
  cost: number;
  /** Whether any usage was reported at all. */
  seen: boolean;
}

function lastUserIndex(items: readonly Row[]): number {
  for (let i = items.length - 1; i >= 0; i--) if (items[i]!.kind === "user") return i;
  return -1;
}

/** The assistant text of the last turn: every reply after the last user message. */
export function lastTurnText(items: readonly Row[]): string {
  const from = lastUserIndex(items) + 1;
  const texts: string[] = [];
  for (const row of items.slice(from)) if (row.kind === "assistant" && row.text.trim()) texts.push(row.text.trim());
  return texts.join("\n\n");
}

function turnStartedAt(items: readonly Row[]): number | undefined {
  const i = lastUserIndex(items);
  return i < 0 ? undefined : items[i]!.at;
}

function modelName(tab: ConversationTab): string | undefined {
  const m = tab.model as { id?: unknown; name?: unknown } | undefined;
  return typeof m?.id === "string" && m.id ? m.id : typeof m?.name === "string" ? m.name : undefined;
}

function withoutEmpty<T extends object>(item: T): T {
  for (const [k, v] of Object.entries(item)) if (v === undefined) delete (item as Record<string, unknown>)[k];
  return item;
}

/** A finished task of the app's own engine. */
export function doneItem(base: ItemBase, tab: ConversationTab, usage: TurnUsage | undefined, endedAt: number): NotifyItem {
  const reply = lastTurnText(tab.items);
  const model = modelName(tab);
  const started = turnStartedAt(tab.items);
  const took = started === undefined ? undefined : formatDuration(endedAt - started);
  const folder = tab.cwd ? baseName(tab.cwd) : undefined;
  const meta = [model, took && T.took(took), folder].filter((x): x is string => !!x).join(" · ");
  const facts: NotifyFact[] = [];
  if (model) facts.push({ label: T.facts.model, value: model });
  if (took) facts.push({ label: T.facts.duration, value: took });
  if (usage?.seen && usage.tokens > 0) facts.push({ label: T.facts.tokens, value: formatTokens(usage.tokens) });
  if (usage?.seen && usage.cost > 0) facts.push({ label: T.facts.cost, value: formatCost(usage.cost) });
  if (tab.cwd) facts.push({ label: T.facts.folder, value: tab.cwd });
  return withoutEmpty({
    ...base,
    key: `${tab.id}:done`,
    kind: "done" as const,
    tabId: tab.id,
    label: T.done,
    title: tabTitle(tab),
    body: reply ? plainText(reply) : T.agentFinished,
    meta: meta || undefined,
    markdown: reply ? cut(reply, MARKDOWN_MAX + 1) : undefined,
    facts: facts.length ? facts : undefined,
    reply: true,
  });
}

/** A turn of a conversation another program runs, seen while following it. */
export function followedDoneItem(base: ItemBase, tab: ConversationTab, otherSystem: boolean): NotifyItem {
  const reply = lastTurnText(tab.items);
  return withoutEmpty({
    ...base,
    key: `${tab.id}:done`,
    kind: "done" as const,
    tabId: tab.id,
    label: otherSystem ? T.doneWindows : T.doneTerminal,
    title: tabTitle(tab),
    body: reply ? plainText(reply) : T.otherFinished,
    meta: tab.cwd || undefined,
    markdown: reply ? cut(reply, MARKDOWN_MAX + 1) : undefined,
  });
}

function lastErrorNotice(items: readonly Row[]): { text: string; kind?: ErrorKind; resetsAt?: number } | undefined {
  const from = lastUserIndex(items) + 1;
  for (let i = items.length - 1; i >= from; i--) {
    const row = items[i]!;
    if (row.kind === "notice" && row.level === "error" && !row.subagentId) {
      const found: { text: string; kind?: ErrorKind; resetsAt?: number } = { text: row.text };
      if (row.errorKind) found.kind = row.errorKind;
      if (row.resetsAt !== undefined) found.resetsAt = row.resetsAt;
      return found;
    }
  }
  return undefined;
}

/** A failed turn: its text is the last error notice, else the failure, else the tab's last error. */
export function errorItem(base: ItemBase, tab: ConversationTab, failure: string | undefined): NotifyItem {
  const notice = lastErrorNotice(tab.items);
  const text = notice?.text || failure || tab.lastError || T.turnFailed;
  const kind: ErrorKind = notice?.kind ?? tab.lastErrorKind ?? "other";
  const provider = (tab.model as { provider?: unknown } | undefined)?.provider;
  const error: NotifyItem["error"] = { kind };
  if (typeof provider === "string" && provider) error.provider = provider;
  if (notice?.resetsAt !== undefined) error.resetsAt = notice.resetsAt;
  return withoutEmpty({
    ...base,
    key: `${tab.id}:error`,
    kind: "error" as const,
    tabId: tab.id,
    label: T.errors[kind] ?? T.errors.other,
    title: tabTitle(tab),
    body: plainText(text),
    markdown: cut(text, MARKDOWN_MAX + 1),
    sticky: kind !== "other" ? true : undefined,
    reply: true,
    error,
    actions: [
      { id: "retry", label: T.retry, tone: "primary" as const },
      { id: "model", label: T.changeModel },
      { id: "open", label: T.open },
    ],
  });
}

const DENY_LIKE = /^(?:deny|negar|reject|rejeitar|cancel|cancelar|no|não)(?!\p{L})/iu;

function optionActions(options: readonly string[]): NotifyAction[] {
  return options.map((o) => (DENY_LIKE.test(o.trim()) ? { id: `value:${o}`, label: o, tone: "danger" as const } : { id: `value:${o}`, label: o }));
}

function firstLines(text: string, lines: number, max: number): string {
  return cut(text.split("\n").slice(0, lines).join("\n"), max);
}

function requestOf(q: PendingQuestion): NotifyRequest {
  const r: NotifyRequest = { method: q.method, secret: q.secret };
  if (q.title !== undefined) r.title = q.title;
  if (q.message !== undefined) r.message = q.message;
  if (q.options.length) r.options = [...q.options];
  if (q.questions) r.questions = q.questions;
  if (q.toolApproval) r.approval = q.toolApproval;
  if (q.choice) r.choice = q.choice;
  return r;
}

/** A new pending question: a permission for a tool approval, else a question. */
export function questionItem(base: ItemBase, tab: ConversationTab, q: PendingQuestion, keepAsks: boolean): NotifyItem {
  const common = {
    ...base,
    key: `${tab.id}:${q.id}`,
    tabId: tab.id,
    requestId: q.id,
    title: tabTitle(tab),
    sticky: keepAsks ? true : undefined,
    request: requestOf(q),
  };
  const shortSelect = q.method === "select" && q.options.length > 0 && q.options.length <= SHORT_SELECT;
  if (q.toolApproval) {
    let actions: NotifyAction[];
    if (q.method === "confirm")
      actions = [
        { id: "confirm:yes", label: T.allow, tone: "primary" },
        { id: "confirm:no", label: T.deny, tone: "danger" },
      ];
    else if (shortSelect) actions = optionActions(q.options);
    else actions = [{ id: "open", label: T.seeRequest }];
    const details = q.toolApproval.details?.trim();
    return withoutEmpty({
      ...common,
      kind: "permission" as const,
      label: T.permission,
      body: T.wantsTool(q.toolApproval.tool),
      detail: details ? firstLines(details, DETAIL_LINES, DETAIL_MAX) : undefined,
      actions,
    });
  }
  const first = q.questions?.find((x) => typeof x.question === "string" && x.question.trim())?.question;
  const text = first || q.title || q.message || T.waitsAnswer;
  let actions: NotifyAction[];
  if (q.method === "confirm")
    actions = [
      { id: "confirm:yes", label: T.yes, tone: "primary" },
      { id: "confirm:no", label: T.no },
    ];
  else if (shortSelect) actions = optionActions(q.options);
  else actions = [{ id: "answer", label: T.answer, tone: "primary" }];
  return withoutEmpty({
    ...common,
    kind: "question" as const,
    label: T.question,
    body: plainText(text, QUESTION_MAX),
    actions,
  });
}

export interface SubagentInfo {
  id: string;
  agent: string;
  status: string;
  description?: unknown;
  lastIntent?: unknown;
  task?: unknown;
}

/** A sub-agent that ended, well or not. */
export function subagentItem(base: ItemBase, tab: ConversationTab, s: SubagentInfo): NotifyItem {
  const text = [s.description, s.lastIntent, s.task, s.agent].find((x): x is string => typeof x === "string" && x.trim() !== "") ?? "";
  return withoutEmpty({
    ...base,
    key: `${tab.id}:agent:${s.id}`,
    kind: "subagent" as const,
    tabId: tab.id,
    subagentId: s.id,
    label: s.status === "failed" ? T.subagentFailed : T.subagentDone,
    title: tabTitle(tab),
    body: plainText(text ? `${s.id} — ${text}` : s.id),
    meta: s.agent || undefined,
  });
}

/** The arguments of a desktop notification for an item. */
export function nativeArgs(item: NotifyItem): { title: string; body: string; buttons: [string, string][] } {
  return {
    title: [item.label, item.title].filter(Boolean).join(" · "),
    body: [item.body, item.detail].filter(Boolean).join("\n"),
    buttons: (item.actions ?? []).map((a) => [a.label, a.id]),
  };
}
