// Pieces the live frame step and the history replay share, so that both
// build the same rows from the same messages.

import type { AgentMessage } from "../rpc/messages";
import { CONV_TEXTS as T } from "./texts";
import { collapseSpace, cut, formatCount, imagesOf, isObject, messageText, shortText } from "./text";
import type { NoticeRow, SubagentRecord, ToolRow, ToolStatus } from "./types";

const str = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);

export function isDisplayedCustom(msg: AgentMessage): boolean {
  return msg.role === "custom" && msg.display !== false;
}

/** Whether a message was relayed from another agent (and so shows as a notice). */
export function isRelayed(msg: AgentMessage): boolean {
  if (msg.role === "user") return isObject(msg.parentIrc);
  return msg.role === "custom" && msg.customType === "irc:incoming" && isDisplayedCustom(msg);
}

/** The notice a relayed message becomes, or undefined when it shows nothing. */
export function relayedNotice(msg: AgentMessage, id: string, at: number): NoticeRow | undefined {
  if (msg.role === "user") {
    const irc = isObject(msg.parentIrc) ? msg.parentIrc : {};
    const sender = str(irc.from) ?? str(irc.sender) ?? str(irc.agent) ?? T.defaultSender;
    const body = collapseSpace(messageText(msg.content));
    if (!body) return undefined;
    return { kind: "notice", id, at, level: "info", text: T.relayedFrom(sender, cut(body, 280)) };
  }
  const details = isObject(msg.details) ? msg.details : {};
  const sender = str(details.from) ?? str(details.sender) ?? T.defaultSender;
  const text = messageText(msg.content);
  const parent = str(details.parent);
  if (details.wakeRelay === true && sender !== T.defaultSender && sender !== parent && details.isParent !== true) {
    const plain = text.replace(/^\s*<task-result[^>]*>\s*/i, "");
    if (/^Wake turn failed/i.test(plain)) return { kind: "notice", id, at, level: "warning", text: T.wakeFailed(sender) };
    if (/^Wake turn was cancell?ed/i.test(plain)) return { kind: "notice", id, at, level: "warning", text: T.wakeCancelled(sender) };
    return { kind: "notice", id, at, level: "info", text: T.wakeAnswered(sender) };
  }
  return { kind: "notice", id, at, level: "info", text: T.relayedFrom(sender, text) };
}

export type JobOutcome = "completed" | "failed" | "aborted";

export function jobOutcome(status: unknown): JobOutcome | undefined {
  if (status === "completed") return "completed";
  if (status === "failed") return "failed";
  if (status === "cancelled" || status === "canceled" || status === "aborted") return "aborted";
  return undefined;
}

export function formatDuration(ms: number): string {
  const secs = Math.floor(ms / 1000);
  if (secs < 60) return `${secs} s`;
  return `${Math.floor(secs / 60)} min ${secs % 60} s`;
}

export interface JobSummary {
  id: string;
  status: JobOutcome;
  durationMs?: number;
  subagentId?: string;
}

function jobDuration(job: Record<string, unknown>): number | undefined {
  if (typeof job.durationMs === "number") return job.durationMs;
  if (typeof job.startedAt === "number" && typeof job.endedAt === "number") return job.endedAt - job.startedAt;
  return undefined;
}

/** Notices of an "async-result" message: one per finished background job. */
export function jobNotices(msg: AgentMessage, subagents: Record<string, SubagentRecord>, idBase: string, at: number): { notices: NoticeRow[]; jobs: JobSummary[] } {
  const notices: NoticeRow[] = [];
  const jobs: JobSummary[] = [];
  const details = isObject(msg.details) ? msg.details : {};
  const list = Array.isArray(details.jobs) ? details.jobs : [];
  list.forEach((raw, i) => {
    if (!isObject(raw)) return;
    const id = str(raw.id) ?? str(raw.jobId) ?? str(raw.agentId);
    const outcome = jobOutcome(raw.status);
    if (!id || !outcome) return;
    const durationMs = jobDuration(raw);
    const isTask = raw.type === "task" || str(raw.agentId) !== undefined;
    const subagentId = isTask ? (str(raw.agentId) ?? id) : undefined;
    let label: string;
    let detail = str(raw.error);
    if (isTask) {
      const rec = subagentId ? subagents[subagentId] : undefined;
      label = str(rec?.label) ?? str(raw.label) ?? subagentId ?? id;
    } else if (raw.type === "bash") label = T.bashJob;
    else if (raw.type === "eval") label = T.evalJob;
    else {
      label = T.otherJob;
      const own = str(raw.label);
      if (own) detail = shortText(own.slice(0, 60)) ?? own;
    }
    const verb = outcome === "completed" ? T.jobDone : outcome === "failed" ? T.jobFailed : T.jobCancelled;
    let text = `${label} ${verb}`;
    if (durationMs !== undefined) text += ` · ${formatDuration(durationMs)}`;
    if (detail) text += ` — ${detail}`;
    const notice: NoticeRow = { kind: "notice", id: `${idBase}-job${i}`, at, level: outcome === "failed" ? "warning" : "info", text };
    if (subagentId) notice.subagentId = subagentId;
    notices.push(notice);
    const summary: JobSummary = { id, status: outcome };
    if (durationMs !== undefined) summary.durationMs = durationMs;
    if (subagentId) summary.subagentId = subagentId;
    jobs.push(summary);
  });
  return { notices, jobs };
}

/** The notice of a displayed custom message that is neither relayed nor a job result. */
export function customNotice(msg: AgentMessage, id: string, at: number): NoticeRow | undefined {
  const text = messageText(msg.content);
  return text ? { kind: "notice", id, at, level: "info", text } : undefined;
}

/** A tool row finished by its result (live end frame or stored tool result). */
export function finishTool(
  row: ToolRow | undefined,
  base: { id: string; callId: string; name: string; at: number },
  result: { content?: unknown; details?: unknown; isError?: unknown },
  now: number,
): ToolRow {
  const next: ToolRow = row ? { ...row } : { kind: "tool", id: base.id, callId: base.callId, name: base.name, at: base.at, status: "running", startedAt: now };
  next.status = toolOutcome(result);
  next.resultText = messageText(result.content);
  const images = imagesOf(result.content);
  if (images.length) next.images = images;
  else delete next.images;
  if (isObject(result.details)) next.details = result.details;
  delete next.partialText;
  delete next.argsStreaming;
  delete next.argsText;
  next.endedAt = now;
  return next;
}

// How the agent words a refused or an interrupted call when its details do not say.
const DENIED_TEXT = /\b(?:denied by the user|user denied|not approved|recusad[ao] pelo usuário|negad[ao])\b/i;
const STOPPED_TEXT = /^(?:operation aborted|aborted|interrupted|interrompid[ao])\b/i;

/** A finished call's status: a refusal and a stop are not failures of the tool. */
export function toolOutcome(result: { content?: unknown; details?: unknown; isError?: unknown }): ToolStatus {
  if (result.isError !== true) return "done";
  const details = isObject(result.details) ? result.details : {};
  const text = messageText(result.content).trim();
  if (details.denied === true || DENIED_TEXT.test(text)) return "denied";
  if (details.aborted === true || STOPPED_TEXT.test(text)) return "stopped";
  return "error";
}

/** The "length" warning for a message stopped at the model's output limit. */
export function lengthWarning(msg: AgentMessage, hasTextOrTool: boolean): string {
  const out = msg.usage?.output;
  const tokens = typeof out === "number" ? `${formatCount(out)} tokens` : "tokens";
  return hasTextOrTool ? T.lengthCut(tokens) : T.lengthThinking(tokens);
}

export function hasToolCall(content: unknown): boolean {
  return Array.isArray(content) && content.some((p) => isObject(p) && p.type === "toolCall");
}
