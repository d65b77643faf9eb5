// Stored history (a session file's messages or get_messages) replayed into
// the same rows the live frames build.

import type { AgentMessage } from "../rpc/messages";
import { addErrorNotice } from "./errors";
import { customNotice, finishTool, isDisplayedCustom, isRelayed, jobNotices, jobOutcome, relayedNotice, type JobOutcome } from "./shared";
import { imagesOf, isObject, messageText, shortText, thinkingText } from "./text";
import { emptyTab, type AssistantRow, type Row, type SubagentRecord, type ToolRow, type UserRow } from "./types";

export interface ReplayOptions {
  /** False for a session another program is still writing: open calls stay running. */
  settled: boolean;
  /** The session file, for the sub-agents' own session files. */
  sessionFile?: string;
}

export interface Replay {
  rows: Row[];
  subagents: Record<string, SubagentRecord>;
  /** Whether the last turn is still open; undefined without messages. */
  turnOpen: boolean | undefined;
}

const PARKED = new Set(["pending", "started", "running"]);

interface Remembered {
  status?: JobOutcome | string;
  durationMs?: number;
}

function rememberJobs(details: unknown, into: Map<string, Remembered>): void {
  if (!isObject(details)) return;
  if (Array.isArray(details.results)) {
    for (const r of details.results) {
      if (!isObject(r) || typeof r.id !== "string") continue;
      const status = r.aborted === true ? "aborted" : r.exitCode === 0 && r.error == null ? "completed" : "failed";
      const prev = into.get(r.id) ?? {};
      const rec: Remembered = { ...prev, status };
      if (typeof r.durationMs === "number") rec.durationMs = r.durationMs;
      into.set(r.id, rec);
    }
  }
  if (Array.isArray(details.jobs)) {
    for (const j of details.jobs) {
      if (!isObject(j)) continue;
      const id = [j.agentId, j.id, j.jobId].find((v): v is string => typeof v === "string");
      if (!id || typeof j.status !== "string") continue;
      const rec: Remembered = { ...(into.get(id) ?? {}), status: jobOutcome(j.status) ?? j.status };
      if (typeof j.durationMs === "number") rec.durationMs = j.durationMs;
      into.set(id, rec);
    }
  }
}

/** The entries of a task call's progress (a list, or an object keyed by sub-agent). */
export function progressEntries(progress: unknown): Record<string, unknown>[] {
  const list = Array.isArray(progress) ? progress : isObject(progress) ? Object.values(progress) : [];
  return list.filter(isObject);
}

export function turnIsOpen(messages: readonly AgentMessage[]): boolean | undefined {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i]!;
    if (m.role === "custom") {
      if (m.customType === "tool_execution_start") return true;
      continue;
    }
    if (m.role === "user" || m.role === "toolResult") return true;
    if (m.role === "assistant") return Array.isArray(m.content) && m.content.some((p) => isObject(p) && p.type === "toolCall");
  }
  return undefined;
}

export function replayHistory(messages: readonly AgentMessage[], opts: ReplayOptions): Replay {
  let tab = emptyTab();
  // The rows grow in one array of the replay's own: a copy per row would make
  // a long session's reopening allocate in proportion to its length squared.
  let items: Row[] = [];
  let n = 0;
  const nextId = () => `hist-${n++}`;
  const remembered = new Map<string, Remembered>();
  const push = (row: Row) => {
    items.push(row);
  };

  for (const raw of messages) {
    if (!isObject(raw)) continue;
    const msg = raw as AgentMessage;
    const at = typeof msg.timestamp === "number" ? msg.timestamp : 0;
    const id = nextId();
    if (isRelayed(msg)) {
      const notice = relayedNotice(msg, id, at);
      if (notice) push(notice);
      continue;
    }
    switch (msg.role) {
      case "user": {
        const row: UserRow = { kind: "user", id, at, text: messageText(msg.content) };
        const images = imagesOf(msg.content);
        if (images.length) row.images = images;
        if (typeof msg.timestamp === "number") row.ts = msg.timestamp;
        push(row);
        break;
      }
      case "assistant": {
        const text = messageText(msg.content);
        const thinking = thinkingText(msg.content);
        if (text || thinking) {
          const row: AssistantRow = { kind: "assistant", id, at, text, streaming: false };
          if (thinking) row.thinking = thinking;
          const images = imagesOf(msg.content);
          if (images.length) row.images = images;
          if (typeof msg.model === "string") row.model = msg.model;
          if (typeof msg.timestamp === "number") row.ts = msg.timestamp;
          if (msg.stopReason === "aborted") row.stopped = true;
          push(row);
        }
        if (Array.isArray(msg.content)) {
          for (const part of msg.content) {
            if (!isObject(part) || part.type !== "toolCall" || typeof part.id !== "string") continue;
            const tool: ToolRow = {
              kind: "tool",
              id: nextId(),
              callId: part.id,
              name: typeof part.name === "string" ? part.name : "",
              at,
              status: "running",
              startedAt: at,
              args: part.arguments,
            };
            const intent = shortText(part.intent);
            if (intent !== undefined) tool.intent = intent;
            push(tool);
          }
        }
        if (msg.stopReason === "error" && typeof msg.errorMessage === "string" && msg.errorMessage) {
          const status = typeof msg.errorStatus === "number" ? msg.errorStatus : undefined;
          tab = addErrorNotice({ ...tab, items }, msg.errorMessage, status, at, false, undefined, `${id}-error`);
          items = [...tab.items];
        }
        break;
      }
      case "toolResult": {
        const callId = typeof msg.toolCallId === "string" ? msg.toolCallId : undefined;
        if (!callId) break;
        let index = -1;
        for (let i = items.length - 1; i >= 0; i--) {
          const r = items[i]!;
          if (r.kind === "tool" && r.callId === callId) {
            index = i;
            break;
          }
        }
        const prev = index >= 0 ? (items[index] as ToolRow) : undefined;
        const row = finishTool(prev, { id, callId, name: typeof msg.toolName === "string" ? msg.toolName : "", at }, msg, at);
        if (index >= 0) items[index] = row;
        else push(row);
        rememberJobs(msg.details, remembered);
        break;
      }
      case "custom": {
        if (!isDisplayedCustom(msg)) break;
        if (msg.customType === "async-result" && isObject(msg.details) && Array.isArray(msg.details.jobs)) {
          const { notices, jobs } = jobNotices(msg, tab.subagents, id, at);
          for (const notice of notices) push(notice);
          for (const j of jobs) {
            const rec: Remembered = { status: j.status };
            if (j.durationMs !== undefined) rec.durationMs = j.durationMs;
            remembered.set(j.subagentId ?? j.id, rec);
          }
          break;
        }
        const notice = customNotice(msg, id, at);
        if (notice) push(notice);
        break;
      }
    }
  }

  let rows = items;
  if (opts.settled) {
    rows = rows.map((r) => {
      if (r.kind !== "tool") return r;
      let next: ToolRow = r.status === "running" ? { ...r, status: "error" } : r;
      if (next.name === "task" && isObject(next.details) && next.details.progress !== undefined) {
        next = { ...next, details: { ...next.details, progress: settleProgress(next.details.progress, remembered) } };
      }
      return next;
    });
  }

  const subagents: Record<string, SubagentRecord> = {};
  const base = opts.sessionFile?.replace(/\.jsonl$/, "");
  for (const r of rows) {
    if (r.kind !== "tool" || r.name !== "task" || !isObject(r.details)) continue;
    for (const entry of progressEntries(r.details.progress)) {
      if (typeof entry.id !== "string") continue;
      const rec: SubagentRecord = {
        ...entry,
        id: entry.id,
        agent: typeof entry.agent === "string" ? entry.agent : "",
        status: typeof entry.status === "string" ? entry.status : "pending",
        parentToolCallId: r.callId,
      };
      const intent = shortText(entry.lastIntent);
      if (intent !== undefined) rec.lastIntent = intent;
      if (base !== undefined) rec.sessionFile = `${base}/${entry.id}.jsonl`;
      subagents[entry.id] = rec;
    }
  }
  return { rows, subagents, turnOpen: turnIsOpen(messages) };
}

function settleProgress(progress: unknown, remembered: Map<string, Remembered>): unknown {
  const settle = (e: unknown) => {
    if (!isObject(e)) return e;
    const known = typeof e.id === "string" ? remembered.get(e.id) : undefined;
    const status = known?.status ?? e.status;
    const out: Record<string, unknown> = { ...e, status: typeof status === "string" && PARKED.has(status) ? "parked" : status };
    if (known?.durationMs !== undefined) out.durationMs = known.durationMs;
    return out;
  };
  if (Array.isArray(progress)) return progress.map(settle);
  if (isObject(progress)) return Object.fromEntries(Object.entries(progress).map(([k, v]) => [k, settle(v)]));
  return progress;
}
