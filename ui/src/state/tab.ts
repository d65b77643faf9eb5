// A conversation tab as the views render it: the rows and dialog state of the
// conversation plus where it runs and whether an engine is attached.

import { signal, type Signal } from "@preact/signals";
import { emptyTab, type TabState } from "../conversation/types";

export type Area = "code" | "chat";
export type TabStatus = "starting" | "idle" | "running" | "exited" | "error";

/** A session followed while another program writes it. */
export interface ExternalFollow {
  held: boolean;
  turnOpen: boolean;
  lastWriteAt?: number;
  where: "terminal";
}

export interface ConversationTab extends Omit<TabState, "status"> {
  id: string;
  title: string;
  /** "Nova conversa" until the first prompt names it. */
  titlePending: boolean;
  area: Area;
  cwd: string;
  sessionFile?: string;
  status: TabStatus;
  /** No engine attached. */
  dormant: boolean;
  /** Another program holds the session: the tab only follows it. */
  readOnly: boolean;
  external?: ExternalFollow;
  historyLoading: boolean;
  /** The reasoning levels the engine offers for its model, once it has said. */
  thinkingLevels?: string[];
  /** The engine's background jobs as jobs_list gave them. */
  jobs: Record<string, unknown>[];
}

/** One tab: its id and the signal views render it from. */
export interface TabModel {
  readonly id: string;
  readonly state: Signal<ConversationTab>;
}

export const NEW_CONVERSATION = "Nova conversa";

export function sessionTitle(sessionFile: string | undefined): string | undefined {
  if (!sessionFile) return undefined;
  const name = sessionFile.slice(sessionFile.lastIndexOf("/") + 1);
  return name.endsWith(".jsonl") ? name.slice(0, -".jsonl".length) : name;
}

const TITLE_CHARS = 60;

/**
 * A new conversation's name from its first message: the first line with its
 * blanks collapsed, at most 60 characters; a longer one ends at a word's end
 * (unless its first word alone is that long) and says it goes on with "…".
 */
export function titleFromMessage(text: string): string {
  const line = [...text.trim().split("\n")[0]!.replace(/\s+/g, " ").trim()];
  if (line.length <= TITLE_CHARS) return line.join("");
  const room = line.slice(0, TITLE_CHARS - 1);
  const space = room.lastIndexOf(" ");
  const cut = line[TITLE_CHARS - 1] === " " || space <= 0 ? room : room.slice(0, space);
  return `${cut.join("").trimEnd()}…`;
}

/** How the conversation list names a session: its title, else its first prompt, else its file. */
export function sessionLabel(s: { path: string; title?: string; firstPrompt?: string }): string {
  return s.title?.trim() || s.firstPrompt?.trim() || sessionTitle(s.path) || s.path;
}

/** The tab still carries a name nobody chose: "Nova conversa" or its session file's name. */
export function hasDefaultTitle(t: { title: string; titlePending: boolean; sessionFile?: string }): boolean {
  return t.titlePending || t.title === NEW_CONVERSATION || (t.sessionFile !== undefined && t.title === sessionTitle(t.sessionFile));
}

export function newTab(init: { id: string; area: Area; cwd: string; sessionFile?: string; title?: string }): TabModel {
  const title = init.title || sessionTitle(init.sessionFile);
  const state: ConversationTab = {
    ...emptyTab(),
    id: init.id,
    title: title ?? NEW_CONVERSATION,
    titlePending: title === undefined,
    area: init.area,
    cwd: init.cwd,
    status: "idle",
    dormant: true,
    readOnly: false,
    historyLoading: false,
    jobs: [],
  };
  if (init.sessionFile) state.sessionFile = init.sessionFile;
  return { id: init.id, state: signal(state) };
}

/** Folders compare case-insensitively with trailing slashes ignored. */
export function samePath(a: string, b: string): boolean {
  const norm = (p: string) => p.replace(/\/+$/, "").toLowerCase() || "/";
  return norm(a) === norm(b);
}

export function dirName(path: string): string {
  const i = path.replace(/\/+$/, "").lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

/** The last part of a path ("/" for the root). */
export function baseName(path: string): string {
  const p = path.replace(/\/+$/, "");
  return p.slice(p.lastIndexOf("/") + 1) || "/";
}
