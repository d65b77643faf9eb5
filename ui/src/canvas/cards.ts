// The cards a conversation's board shows, without any DOM: the chat with a
// short summary, its sub-agents, its terminal entries and files. A file is on
// the board when the conversation's agent wrote or edited it, or when someone
// placed it there; a placed file is kept by its place in the stored layout.

import type { Row } from "../conversation/types";
import type { ConversationTab } from "../state/tab";
import type { TerminalEntry } from "../terminals/entries";
import { TERMINAL_TEXTS } from "../terminals/texts";
import { joinPath, lastName, pathKey } from "../files/paths";
import type { CanvasLayout } from "./layout";
import { cardPositions, moveCard } from "./moves";
import { CANVAS_TEXTS as T } from "./texts";

export type CardKind = "chat" | "agent" | "terminal" | "file";

export interface ChatSummary {
  /** The last thing the user asked, on one line. */
  prompt?: string;
  /** The start of the last reply, on one line. */
  reply?: string;
  /** User and assistant messages. */
  messages: number;
  toolCalls: number;
  /** Questions of the agent waiting for an answer. */
  waiting: number;
  error?: string;
}

export interface Card {
  id: string;
  kind: CardKind;
  title: string;
  status?: string;
  detail?: string;
  summary?: ChatSummary;
  entry?: TerminalEntry;
  /** File cards: the file's absolute path. */
  path?: string;
  /** A file placed by hand, not one the agent touched: it can be taken off the board. */
  removable?: boolean;
}

export const CHAT_CARD = "chat";
const FILE_PREFIX = "file:";
const PROMPT_CHARS = 120;
const REPLY_CHARS = 280;
/** Tools whose finished calls leave a file the board shows. */
const FILE_TOOLS = new Set(["edit", "write", "multiedit", "ast_edit"]);

export const fileCardId = (path: string): string => `${FILE_PREFIX}${pathKey(path)}`;
export const terminalCardId = (entryId: string): string => `term:${entryId}`;

/** One line of at most `max` characters, white space folded. */
export function oneLine(text: string, max: number): string {
  const line = text.replace(/\s+/g, " ").trim();
  const chars = [...line];
  return chars.length > max
    ? `${chars
        .slice(0, max - 1)
        .join("")
        .trimEnd()}…`
    : line;
}

export function chatSummary(tab: Pick<ConversationTab, "items" | "pending" | "lastError">): ChatSummary {
  const summary: ChatSummary = { messages: 0, toolCalls: 0, waiting: tab.pending.length };
  for (const row of tab.items) {
    if (row.kind === "user") {
      summary.messages++;
      if (row.text.trim()) summary.prompt = oneLine(row.text, PROMPT_CHARS);
    } else if (row.kind === "assistant") {
      summary.messages++;
      if (row.text.trim()) summary.reply = oneLine(row.text, REPLY_CHARS);
    } else if (row.kind === "tool") {
      summary.toolCalls++;
    }
  }
  if (tab.lastError) summary.error = oneLine(tab.lastError, PROMPT_CHARS);
  return summary;
}

/** "/a/./b/../c" as "/a/c"; a relative path is taken from `cwd`. */
export function absolutePath(path: string, cwd: string): string {
  const joined = path.startsWith("/") ? path : joinPath(cwd, path);
  const out: string[] = [];
  for (const part of pathKey(joined).split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") out.pop();
    else out.push(part);
  }
  return `/${out.join("/")}`;
}

function toolPath(args: unknown): string | undefined {
  const a = (args ?? {}) as Record<string, unknown>;
  return [a.path, a.file_path].find((p): p is string => typeof p === "string" && p !== "");
}

/** Files the conversation's agent and its sub-agents wrote or edited, in the order first touched. */
export function touchedFiles(tab: Pick<ConversationTab, "items" | "subagentStreams" | "cwd">): string[] {
  const seen = new Set<string>();
  const add = (name: string, args: unknown) => {
    if (!FILE_TOOLS.has(name)) return;
    const p = toolPath(args);
    if (p) seen.add(absolutePath(p, tab.cwd));
  };
  for (const row of tab.items as Row[]) if (row.kind === "tool" && row.status === "done") add(row.name, row.args);
  for (const stream of Object.values(tab.subagentStreams)) for (const c of stream.fileChanges) add(c.name, c.args);
  return [...seen];
}

/** Files placed on the board by hand: the file cards its layout knows. */
export function placedFiles(layout: CanvasLayout): string[] {
  const ids = [...Object.keys(layout.positions), ...layout.pinned, ...layout.collapsed];
  return [...new Set(ids.filter((id) => id.startsWith(FILE_PREFIX)).map((id) => id.slice(FILE_PREFIX.length)))];
}

export function boardCards(tab: ConversationTab, entries: readonly TerminalEntry[], layout: CanvasLayout): Card[] {
  const cards: Card[] = [{ id: CHAT_CARD, kind: "chat", title: tab.title, status: tab.status, summary: chatSummary(tab), detail: T.rows(tab.items.length) }];
  for (const s of Object.values(tab.subagents)) {
    const label = typeof s.label === "string" && s.label ? s.label : s.agent || s.id;
    const card: Card = { id: `agent:${s.id}`, kind: "agent", title: label, status: s.status };
    if (s.lastIntent) card.detail = s.lastIntent;
    cards.push(card);
  }
  for (const e of entries) cards.push({ id: terminalCardId(e.id), kind: "terminal", title: e.title, status: TERMINAL_TEXTS.status[e.status], entry: e });
  const touched = touchedFiles(tab);
  const placed = placedFiles(layout);
  for (const path of new Set([...touched, ...placed])) {
    const card: Card = { id: fileCardId(path), kind: "file", title: lastName(path), detail: path, path };
    if (!touched.includes(path)) card.removable = true;
    cards.push(card);
  }
  return cards;
}

/**
 * The layout with a file placed on the board: in the first free cell after
 * the cards it shows (`ids`), or where it already is. Its place is what keeps
 * it there.
 */
export function placeFile(layout: CanvasLayout, ids: readonly string[], path: string): CanvasLayout {
  const id = fileCardId(path);
  if (layout.positions[id]) return layout;
  const at = cardPositions(layout, ids.includes(id) ? ids : [...ids, id]).get(id)!;
  return moveCard(layout, id, at);
}
