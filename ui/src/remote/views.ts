// The objects phones receive, built from the interface's own state. Row items
// are built once per row object (rows are replaced, never changed in place)
// and keep their serialised text, so pushes compare text without rebuilding.

import type { PendingQuestion } from "../rpc/dialogs";
import type { ModelRef } from "../rpc/messages";
import type { Row, SubagentRecord, ToolRow } from "../conversation/types";
import { isObject } from "../conversation/text";
import type { SessionSummary as StoredSession } from "../platform/commands";
import type { ConversationTab } from "../state/tab";
import { prefValue, type Prefs } from "../state/prefs";
import type { TerminalEntry } from "../terminals/entries";
import { MAIN_OWNER } from "../terminals/entries";
import { cut, cutTrim, dropLineReferences, lastComponent, previewText, toolOutput } from "./shorten";
import { PHONE_TEXTS as T } from "./texts";

export type PhonePayload = Record<string, unknown>;

export const THINKING_LEVELS = ["off", "minimal", "low", "medium", "high", "xhigh", "max"] as const;
const EDIT_TOOLS = new Set(["edit", "write", "multiedit", "apply_patch", "ast_edit"]);
export const SEND_FILE_TOOL = "send_file";
const PLAN_TOOL = "todo";

function put(out: PhonePayload, key: string, value: unknown): void {
  if (value !== undefined) out[key] = value;
}

// ---- models and thinking ----

export function modelView(m: ModelRef): PhonePayload {
  const out: PhonePayload = { provider: m.provider, id: m.id, name: typeof m.name === "string" && m.name ? m.name : m.id };
  const input = Array.isArray(m.input) ? m.input : [];
  if (input.includes("image") || m.images === true) out.images = true;
  if (m.reasoning === true) out.reasoning = true;
  return out;
}

function declaredEfforts(m: ModelRef | undefined): string[] | undefined {
  const list = m?.efforts ?? m?.thinkingLevels;
  return Array.isArray(list) ? list.filter((x): x is string => typeof x === "string") : undefined;
}

/** "thinking", "thinkingLevel" and "thinkingLevels" of a tab with this model and level. */
export function thinkingInfo(model: ModelRef | undefined, level: string | undefined): PhonePayload {
  const out: PhonePayload = {};
  if (level !== undefined && (THINKING_LEVELS as readonly string[]).includes(level)) {
    out.thinking = level === "max" ? "xhigh" : level;
    out.thinkingLevel = level;
  }
  const efforts = declaredEfforts(model);
  if (efforts) {
    const levels = ["off"];
    if (model?.reasoning === true) for (const e of efforts) if ((THINKING_LEVELS as readonly string[]).includes(e) && !levels.includes(e)) levels.push(e);
    out.thinkingLevels = levels;
  }
  return out;
}

// ---- rows ----

function imageName(mime: string, i: number): string {
  const ext = (mime.split("/")[1] ?? "png").replace("jpeg", "jpg").replace(/[^a-z0-9]/gi, "") || "png";
  return `imagem-${i + 1}.${ext}`;
}

function imageRefs(row: Row): PhonePayload[] | undefined {
  if (row.kind === "notice" || !row.images?.length) return undefined;
  return row.images.map((img, i) => ({ ref: `${row.id}:${i}`, mimeType: img.mimeType, name: imageName(img.mimeType, i) }));
}

const argText = (args: unknown, key: string) => (isObject(args) && typeof args[key] === "string" ? (args[key] as string) : "");

function toolTitle(row: ToolRow): string {
  const chosen = row.intent?.trim() || [argText(row.args, "command"), argText(row.args, "path"), argText(row.args, "file_path")].find((v) => v.trim()) || row.name;
  return cut(chosen, 200);
}

const SHA = /^[0-9a-f]{64}$/;

/** A finished file-sending call's file, when all five values are present and valid. */
export function sentFileOf(row: Row): PhonePayload | undefined {
  if (row.kind !== "tool" || row.name !== SEND_FILE_TOOL || row.status !== "done") return undefined;
  const d = row.details ?? {};
  const { id, sha256, name, size, mime } = d as Record<string, unknown>;
  if (typeof id !== "string" || !id || typeof sha256 !== "string" || !SHA.test(sha256)) return undefined;
  if (typeof name !== "string" || !name || typeof mime !== "string" || !mime) return undefined;
  if (typeof size !== "number" || !Number.isInteger(size) || size < 0) return undefined;
  return { id, sha256, name, size, mime };
}

function toolOutputText(row: ToolRow): string | undefined {
  const running = row.status === "running" || row.status === "awaiting_approval";
  let text = running ? (row.partialText ?? row.resultText) : (row.resultText ?? row.partialText);
  if (text === undefined || text === "") return undefined;
  if (!running && EDIT_TOOLS.has(row.name) && typeof row.details?.diff === "string") text = dropLineReferences(text);
  return toolOutput(text, running);
}

function baseItem(row: Row, withImages: boolean): PhonePayload {
  switch (row.kind) {
    case "user":
    case "assistant": {
      const out: PhonePayload = { kind: row.kind, id: row.id, text: row.text };
      if (row.kind === "assistant") {
        if (row.thinking) out.thinking = row.thinking.slice(-4000);
        if (row.streaming) out.streaming = true;
        put(out, "model", row.model);
      }
      out.at = row.at;
      if (withImages) put(out, "images", imageRefs(row));
      return out;
    }
    case "tool": {
      const out: PhonePayload = { kind: "tool", id: row.id, name: row.name, title: toolTitle(row), status: row.status };
      put(out, "output", toolOutputText(row));
      if (withImages) put(out, "images", imageRefs(row));
      put(out, "file", sentFileOf(row));
      out.startedAt = row.startedAt;
      put(out, "endedAt", row.endedAt);
      return out;
    }
    case "notice":
      return { kind: "notice", id: row.id, level: row.level === "error" ? "error" : "info", text: row.text, at: row.at };
  }
}

export interface Item {
  item: PhonePayload;
  text: string;
}

const built = [new WeakMap<Row, Item>(), new WeakMap<Row, Item>()];

/** The row as a ConversationItem, built once per row object, with its serialised text. */
export function rowItem(row: Row, withImages = true): Item {
  const cache = built[withImages ? 1 : 0]!;
  let b = cache.get(row);
  if (!b) {
    const item = baseItem(row, withImages);
    b = { item, text: JSON.stringify(item) };
    cache.set(row, b);
  }
  return b;
}

export function subagentView(s: SubagentRecord): PhonePayload {
  const out: PhonePayload = { id: s.id, agent: typeof s.agent === "string" ? s.agent : "" };
  const title = [s.description, s.label, s.task].find((v): v is string => typeof v === "string" && v.trim() !== "");
  if (title) out.title = cutTrim(title, 140);
  const st = s.status;
  out.status =
    st === "completed" || st === "done"
      ? "done"
      : st === "failed" || st === "aborted" || st === "error"
        ? "error"
        : st === "pending"
          ? "pending"
          : st === "parked" || st === "idle" || st === "stopped"
            ? "stopped"
            : "running";
  if (typeof s.lastIntent === "string" && s.lastIntent.trim()) out.step = cutTrim(s.lastIntent, 140);
  if (typeof s.model === "string" && s.model) out.model = s.model;
  else if (isObject(s.model) && typeof s.model.id === "string") out.model = s.model.id;
  return out;
}

/** The sub-agents a tool call started. */
export function subagentsOfCall(tab: Pick<ConversationTab, "subagents">, callId: string): SubagentRecord[] {
  return Object.values(tab.subagents).filter((s) => s.parentToolCallId === callId);
}

/** A row of the tab with the sub-agents its call started. */
export function tabRowItem(tab: Pick<ConversationTab, "subagents">, row: Row): Item {
  const base = rowItem(row);
  if (row.kind !== "tool") return base;
  const subs = subagentsOfCall(tab, row.callId);
  if (subs.length === 0) return base;
  const item = { ...base.item, subagents: subs.map(subagentView) };
  return { item, text: JSON.stringify(item) };
}

// ---- dialogs ----

export function pendingView(q: PendingQuestion): PhonePayload {
  const out: PhonePayload = { id: q.id, method: q.method, title: q.title ?? "", message: q.message ?? "", options: [...q.options], approval: q.toolApproval !== undefined };
  if (q.secret) out.secret = true;
  if (q.method === "ask") {
    const questions = (q.questions ?? []).map(normalisedQuestion);
    if (questions.length === 1) {
      out.message = questions[0]!.question;
      out.options = (questions[0]!.options as { label: string }[]).map((o) => o.label);
    } else {
      out.message = questions.length > 0 ? questions.map((x) => x.question).join("\n") : (q.message ?? "");
      out.options = [];
    }
    if (q.questions) out.questions = questions;
    put(out, "askMessage", q.message);
  }
  return out;
}

function normalisedQuestion(q: Record<string, unknown>): PhonePayload & { question: string } {
  const out: PhonePayload & { question: string } = { id: String(q.id ?? ""), question: typeof q.question === "string" ? q.question : "" };
  if (typeof q.header === "string" && q.header) out.header = q.header;
  out.options = (Array.isArray(q.options) ? q.options : []).filter(isObject).map((o) => {
    const opt: PhonePayload = { label: typeof o.label === "string" ? o.label : "" };
    if (typeof o.description === "string" && o.description) opt.description = o.description;
    return opt;
  });
  out.multi = q.multiSelect === true || q.multi === true;
  const rec = q.recommended;
  if (typeof rec === "number" && Number.isInteger(rec) && rec >= 0) out.recommended = rec;
  return out;
}

// ---- last turn: changed files, sent file, plan ----

/** The rows after the last user message. */
export function lastTurn(items: readonly Row[]): Row[] {
  for (let i = items.length - 1; i >= 0; i--) if (items[i]!.kind === "user") return items.slice(i + 1);
  return [...items];
}

export interface ChangedFile {
  path: string;
  added: number;
  removed: number;
  state?: "new" | "deleted" | "renamed";
  from?: string;
  /** The edits' own diffs, oldest first. */
  diffs: string[];
}

export function diffCounts(diff: string): { added: number; removed: number } {
  let added = 0;
  let removed = 0;
  for (const line of diff.split("\n")) {
    if (line.startsWith("+++") || line.startsWith("---")) continue;
    if (line.startsWith("+")) added++;
    else if (line.startsWith("-")) removed++;
  }
  return { added, removed };
}

function editedPaths(row: ToolRow): { path: string; diff?: string; state?: ChangedFile["state"]; from?: string }[] {
  const d = row.details ?? {};
  const args = isObject(row.args) ? row.args : {};
  const out: { path: string; diff?: string; state?: ChangedFile["state"]; from?: string }[] = [];
  if (Array.isArray(d.perFileResults)) {
    for (const p of d.perFileResults) {
      if (isObject(p) && typeof p.path === "string" && p.path) out.push({ path: p.path, ...(typeof p.diff === "string" ? { diff: p.diff } : {}) });
    }
    if (out.length > 0) return out;
  }
  const path = [d.resolvedPath, d.path, args.path, args.file_path, args.file].find((v): v is string => typeof v === "string" && v !== "");
  if (!path) return out;
  const entry: { path: string; diff?: string; state?: ChangedFile["state"]; from?: string } = { path };
  if (typeof d.diff === "string") entry.diff = d.diff;
  if (d.created === true || d.isNew === true || /^--- \/dev\/null$/m.test(entry.diff ?? "")) entry.state = "new";
  else if (d.deleted === true || /^\+\+\+ \/dev\/null$/m.test(entry.diff ?? "")) entry.state = "deleted";
  const from = d.from ?? d.oldPath ?? d.renamedFrom;
  if (typeof from === "string" && from && from !== path) {
    entry.state = "renamed";
    entry.from = from;
  }
  out.push(entry);
  return out;
}

/** Files changed by the finished editing calls of the last turn, in first-touch order. */
export function changedFiles(items: readonly Row[]): ChangedFile[] {
  const files = new Map<string, ChangedFile>();
  for (const row of lastTurn(items)) {
    if (row.kind !== "tool" || !EDIT_TOOLS.has(row.name) || row.status !== "done") continue;
    for (const e of editedPaths(row)) {
      let f = files.get(e.path);
      if (!f) files.set(e.path, (f = { path: e.path, added: 0, removed: 0, diffs: [] }));
      if (e.diff) {
        const c = diffCounts(e.diff);
        f.added += c.added;
        f.removed += c.removed;
        f.diffs.push(e.diff);
      }
      if (e.state && !(f.state === "new" && e.state !== "deleted")) f.state = e.state;
      if (e.from) f.from = e.from;
    }
  }
  return [...files.values()];
}

export function changedFileView(f: ChangedFile): PhonePayload {
  const out: PhonePayload = { path: f.path, added: f.added, removed: f.removed };
  put(out, "state", f.state);
  put(out, "from", f.from);
  return out;
}

function planStatus(s: unknown): string {
  if (s === "completed" || s === "done") return "done";
  if (s === "in_progress" || s === "running" || s === "active") return "running";
  if (s === "failed" || s === "error" || s === "cancelled") return "error";
  return "pending";
}

function planOf(tab: ConversationTab): PhonePayload | undefined {
  const items = tab.items;
  for (let i = items.length - 1; i >= 0; i--) {
    const row = items[i]!;
    if (row.kind !== "tool" || row.name !== PLAN_TOOL) continue;
    const args = isObject(row.args) ? row.args : {};
    const list = Array.isArray(row.details?.todos) ? row.details.todos : Array.isArray(args.todos) ? args.todos : undefined;
    if (!list) return undefined;
    const steps = list.filter(isObject).map((t) => {
      const label = [t.content, t.label, t.title, t.text].find((v): v is string => typeof v === "string") ?? "";
      const step: PhonePayload = { label: cut(label, 200), status: planStatus(t.status) };
      if (typeof t.phase === "string" && t.phase) step.phase = t.phase;
      return step;
    });
    const done = steps.filter((s) => s.status === "done").length;
    const closed = steps.length > 0 && done === steps.length;
    const userAfter = items.slice(i + 1).some((r) => r.kind === "user");
    if (closed && tab.status !== "running" && userAfter) return undefined;
    const out: PhonePayload = { steps, done };
    if (closed) out.closed = true;
    return out;
  }
  return undefined;
}

// ---- tabs ----

function rowTime(row: Row): number {
  return row.kind === "tool" ? (row.endedAt ?? row.startedAt) : row.at;
}

function tabPreview(items: readonly Row[]): string | undefined {
  for (let i = items.length - 1; i >= 0; i--) {
    const row = items[i]!;
    if (row.kind !== "user" && row.kind !== "assistant") continue;
    const prefix = row.kind === "user" ? T.you : "";
    const text = previewText(row.text, 90 - prefix.length);
    if (text) return prefix + text;
  }
  return undefined;
}

export function terminalView(e: TerminalEntry): PhonePayload {
  const out: PhonePayload = { id: e.id, kind: e.source, title: e.title || e.source, status: e.status, startedAt: e.startedAt };
  put(out, "endedAt", e.endedAt);
  put(out, "exitCode", e.exitCode);
  if (e.ownerId && e.ownerId !== MAIN_OWNER) out.owner = e.ownerId;
  return out;
}

/** Up to 20 terminals: every running one, then the most recent others; newest start first. */
export function tabTerminals(entries: readonly TerminalEntry[]): TerminalEntry[] {
  const newest = [...entries].sort((a, b) => b.startedAt - a.startedAt);
  const running = newest.filter((e) => e.status === "running");
  const others = newest.filter((e) => e.status !== "running").slice(0, Math.max(0, 20 - running.length));
  const keep = new Set([...running, ...others].slice(0, Math.max(20, running.length)));
  return newest.filter((e) => keep.has(e));
}

const PHONE_STATUS: Record<string, string> = { starting: "starting", idle: "idle", running: "running", exited: "exited", error: "exited" };

export function tabSummary(tab: ConversationTab, terminals: readonly TerminalEntry[], modelOf: (m: ModelRef | undefined) => ModelRef | undefined): PhonePayload {
  const out: PhonePayload = {
    id: tab.id,
    title: tab.title,
    folder: lastComponent(tab.cwd),
    status: PHONE_STATUS[tab.status] ?? "idle",
    pending: tab.pending.length,
  };
  const model = modelOf(tab.model);
  if (model) out.model = modelView(model);
  Object.assign(out, thinkingInfo(model, tab.thinkingLevel));
  if (tab.readOnly) out.readOnly = true;
  if (tab.lastError) out.lastError = tab.lastError;
  const last = tab.items[tab.items.length - 1];
  if (last) out.updatedAt = rowTime(last);
  put(out, "sessionPath", tab.sessionFile);
  put(out, "preview", tabPreview(tab.items));
  if (tab.status !== "running" && !tab.turnStarted) {
    const files = changedFiles(tab.items);
    if (files.length > 0) {
      out.changed = files.length;
      out.changedFiles = files.slice(0, 100).map(changedFileView);
    }
  }
  const turn = lastTurn(tab.items);
  for (let i = turn.length - 1; i >= 0; i--) {
    const f = sentFileOf(turn[i]!);
    if (f) {
      out.sentFile = f;
      break;
    }
  }
  if (tab.pending.length > 0) out.waiting = tab.pending.some((q) => q.toolApproval) ? "approval" : "question";
  const queue = [...tab.queue.steering.map((t) => ({ kind: "steering", text: cut(t, 300) })), ...tab.queue.followUp.map((t) => ({ kind: "followUp", text: cut(t, 300) }))];
  if (queue.length > 0) out.queue = queue;
  put(out, "plan", planOf(tab));
  if (terminals.length > 0) out.terminals = tabTerminals(terminals).map(terminalView);
  return out;
}

// ---- saved sessions, settings, shared files ----

export function sessionView(s: StoredSession, preview?: { user: boolean; text: string }): PhonePayload {
  const out: PhonePayload = { path: s.path, title: s.title?.trim() || s.firstPrompt?.trim() || T.untitled, folder: lastComponent(s.cwd), updatedAt: s.updatedAt };
  if (s.pinned) out.pinned = true;
  if (preview && preview.text) {
    const prefix = preview.user ? T.you : "";
    const text = previewText(preview.text, 90 - prefix.length);
    if (text) out.preview = prefix + text;
  }
  return out;
}

export function settingsView(p: Prefs): PhonePayload {
  const notify = prefValue.notify(p);
  return {
    scheme: p.scheme,
    shell: "velto",
    shells: [{ id: "velto", name: "Velto" }],
    thinkingView: p.thinkingView ?? "min",
    zoom: prefValue.zoom(p),
    windowsChats: prefValue.windowsChats(p),
    notify: { enabled: notify.banner || notify.native, sound: p.fx?.sound !== false },
    voice: { transcribe: false, speak: false },
  };
}

export function sharedFileView(entry: Record<string, unknown>, tabs: readonly ConversationTab[], sessions: readonly StoredSession[]): PhonePayload {
  const out: PhonePayload = { id: entry.id, sha256: entry.sha256, name: entry.name, size: entry.size, mime: entry.mime, createdAt: entry.createdAt };
  if (typeof entry.note === "string") out.note = entry.note;
  const file = typeof entry.sessionFile === "string" ? entry.sessionFile : "";
  const tab = file ? tabs.find((t) => t.sessionFile === file) : undefined;
  const session = file ? sessions.find((s) => s.path === file) : undefined;
  const title = tab?.title || session?.title?.trim() || session?.firstPrompt?.trim() || (typeof entry.title === "string" && entry.title.trim() ? entry.title : "") || T.untitled;
  const conversation: PhonePayload = { title };
  if (tab) conversation.tabId = tab.id;
  conversation.sessionFile = file;
  out.conversation = conversation;
  return out;
}
