// The live side of a conversation: one pure step per agent frame.
// stepFrame(tab, frame, now) never mutates `tab`; frames without a rule
// return it unchanged.

import type { AgentMessage, AssistantMessageEvent, ExtensionUiRequest, Frame } from "../rpc/messages";
import { addPendingQuestion, answerRemovesQuestion, dialogResponse, questionFromRequest, stripAnsi, type DialogAnswer } from "../rpc/dialogs";
import { RPC_TEXTS } from "../rpc/texts";
import { addErrorNotice } from "./errors";
import { returnUnsent } from "./queue-return";
import { customNotice, finishTool, hasToolCall, isDisplayedCustom, isRelayed, jobNotices, lengthWarning, relayedNotice, type JobSummary } from "./shared";
import { CONV_TEXTS as T } from "./texts";
import { imagesOf, isObject, messageText, shortText, thinkingText } from "./text";
import { RETRY_STATUS_KEY, type AssistantRow, type NoticeLevel, type NoticeRow, type Row, type SubagentRecord, type SubagentStream, type TabState, type ToolRow, type UserRow } from "./types";

/** Tools whose arguments are shown while they stream in. */
export const STREAMED_ARG_TOOLS = ["edit", "write", "multiedit", "apply_patch", "ast_edit"];
export const SUBAGENT_STREAM_IDLE_MS = 10 * 60_000;

const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const noticeLevel = (v: unknown): NoticeLevel => (v === "error" ? "error" : v === "warning" ? "warning" : "info");

/** Adds a notice row of that level. */
export function notice(tab: TabState, level: NoticeLevel, text: string, now: number): TabState {
  const row: NoticeRow = { kind: "notice", id: `notice-${tab.items.length}-${now}`, at: now, level, text };
  return { ...tab, items: [...tab.items, row] };
}

// The rows array made while a batch of frames is stepped: nobody outside the
// step holds it yet, so the batch's later frames change it in place instead
// of copying every row of a long conversation once per streamed word.
let batchRows: Row[] | undefined;
let steppingBatch = false;

/** `items` to change: the batch's own array, else a copy (which becomes the batch's). */
function writableRows(items: Row[]): Row[] {
  if (steppingBatch && items === batchRows) return items;
  const copy = [...items];
  if (steppingBatch) batchRows = copy;
  return copy;
}

function replaceRow(items: Row[], id: string, row: Row | undefined): Row[] {
  const i = items.findIndex((r) => r.id === id);
  if (i < 0 && !row) return items;
  const next = writableRows(items);
  if (i < 0) next.push(row!);
  else if (row) next[i] = row;
  else next.splice(i, 1);
  return next;
}

const findRow = <K extends Row["kind"]>(items: Row[], id: string, kind: K) => items.find((r): r is Extract<Row, { kind: K }> => r.id === id && r.kind === kind);

/**
 * Ends streaming: tools still receiving arguments fail, everything else stops
 * streaming; after a stop (`aborted`) a reply cut mid-stream is marked stopped.
 */
export function finishRows(items: Row[], now: number, aborted = false): Row[] {
  return items.map((r) => {
    if (r.kind === "tool" && r.argsStreaming) {
      const t: ToolRow = { ...r, status: "error", resultText: T.interrupted, endedAt: now };
      delete t.argsStreaming;
      return t;
    }
    if (r.kind === "assistant" && r.streaming) return aborted ? { ...r, streaming: false, stopped: true } : { ...r, streaming: false };
    return r;
  });
}

/**
 * The turn is over: a question still waiting can no longer be answered (the
 * agent has stopped waiting for it). Its card leaves with a notice saying so,
 * and a call that waited for approval ends as stopped.
 */
export function endTurnQuestions(tab: TabState, now: number): TabState {
  if (tab.pending.length === 0) return tab;
  let next: TabState = { ...tab, pending: [] };
  for (const q of tab.pending) {
    const tool = q.toolApproval?.tool;
    if (tool) {
      const items = [...next.items];
      for (let i = items.length - 1; i >= 0; i--) {
        const r = items[i]!;
        if (r.kind === "tool" && r.name === tool && (r.status === "awaiting_approval" || r.status === "running")) {
          items[i] = { ...r, status: "stopped", resultText: T.stoppedWithTurn, endedAt: now };
          break;
        }
      }
      next = { ...next, items };
    }
    next = notice(next, "info", tool ? T.approvalEnded(tool) : T.questionEnded, now);
  }
  return next;
}

function withTs<R extends Row>(row: R, msg: AgentMessage): R {
  if (typeof msg.timestamp === "number") row.ts = msg.timestamp;
  return row;
}

// ---- messages ----

function userMessage(tab: TabState, msg: AgentMessage, messageId: string, now: number): TabState {
  const text = messageText(msg.content);
  const images = imagesOf(msg.content);
  const existing = findRow(tab.items, messageId, "user");
  const row: UserRow = withTs({ kind: "user", id: messageId, at: existing?.at ?? now, text }, msg);
  if (images.length) row.images = images;
  let items = tab.items;
  const echo = existing ? -1 : items.findIndex((r) => r.kind === "user" && r.id.startsWith("local-") && r.text === text);
  if (echo >= 0) {
    // The interface's own echo of the sent message becomes the agent's row in place.
    items = [...items];
    items[echo] = { ...row, at: items[echo]!.at };
  } else items = replaceRow(items, messageId, row);
  return { ...tab, items, sendPending: false };
}

function assistantStart(tab: TabState, msg: AgentMessage, messageId: string, now: number): TabState {
  if (tab.items.some((r) => r.id === messageId)) return tab;
  const row: AssistantRow = withTs({ kind: "assistant", id: messageId, at: now, text: messageText(msg.content), streaming: true }, msg);
  const thinking = thinkingText(msg.content);
  if (thinking) row.thinking = thinking;
  if (typeof msg.model === "string") row.model = msg.model;
  return { ...tab, items: [...tab.items, row] };
}

function assistantEnd(tab: TabState, msg: AgentMessage, messageId: string, now: number): TabState {
  const text = messageText(msg.content);
  const thinking = thinkingText(msg.content);
  let items: Row[];
  if (text || thinking) {
    const prev = findRow(tab.items, messageId, "assistant");
    const row: AssistantRow = withTs({ kind: "assistant", id: messageId, at: prev?.at ?? now, text, streaming: false }, msg);
    if (thinking) row.thinking = thinking;
    const images = imagesOf(msg.content);
    if (images.length) row.images = images;
    const model = typeof msg.model === "string" ? msg.model : prev?.model;
    if (model) row.model = model;
    if (msg.stopReason === "aborted") row.stopped = true;
    items = replaceRow(tab.items, messageId, row);
  } else items = replaceRow(tab.items, messageId, undefined);
  let next: TabState = { ...tab, items, sendPending: false };
  if (msg.stopReason === "error") {
    const message = typeof msg.errorMessage === "string" && msg.errorMessage ? msg.errorMessage : T.modelFailed;
    next = addErrorNotice(next, message, typeof msg.errorStatus === "number" ? msg.errorStatus : undefined, now, false, undefined, `${messageId}-error`);
  } else if (msg.stopReason === "length") {
    next = notice(next, "warning", lengthWarning(msg, Boolean(text) || hasToolCall(msg.content)), now);
  }
  return next;
}

function applyJobSummaries(subagents: Record<string, SubagentRecord>, jobs: JobSummary[], now: number) {
  let next = subagents;
  for (const j of jobs) {
    if (!j.subagentId) continue;
    const prev = next[j.subagentId] ?? { id: j.subagentId, agent: "", status: "pending", firstSeenAt: now };
    const rec: SubagentRecord = { ...prev, status: j.status, updatedAt: now };
    if (j.durationMs !== undefined) rec.durationMs = j.durationMs;
    next = { ...next, [j.subagentId]: rec };
  }
  return next;
}

function customEnd(tab: TabState, msg: AgentMessage, messageId: string, now: number): TabState {
  if (!isDisplayedCustom(msg)) return tab;
  if (msg.customType === "async-result" && isObject(msg.details) && Array.isArray(msg.details.jobs)) {
    const { notices, jobs } = jobNotices(msg, tab.subagents, messageId, now);
    const fresh = notices.filter((n) => !tab.items.some((r) => r.id === n.id));
    return { ...tab, items: [...tab.items, ...fresh], subagents: applyJobSummaries(tab.subagents, jobs, now) };
  }
  const n = customNotice(msg, messageId, now);
  return n ? { ...tab, items: replaceRow(tab.items, messageId, n) } : tab;
}

function messageFrame(tab: TabState, frame: Frame, now: number): TabState {
  const msg = frame.message;
  if (!isObject(msg)) return tab;
  const m = msg as AgentMessage;
  const end = frame.type === "message_end";
  const messageId = str(frame.messageId) ?? `msg-${tab.items.length}`;
  if (isRelayed(m)) {
    if (!end || tab.items.some((r) => r.id === messageId)) return tab;
    const n = relayedNotice(m, messageId, now);
    return n ? { ...tab, items: [...tab.items, n] } : tab;
  }
  switch (m.role) {
    case "user":
      return userMessage(tab, m, messageId, now);
    case "assistant":
      return end ? assistantEnd(tab, m, messageId, now) : assistantStart(tab, m, messageId, now);
    case "toolResult": {
      if (!end || typeof m.toolCallId !== "string") return tab;
      const prev = findRow(tab.items, m.toolCallId, "tool");
      const row = finishTool(prev, { id: m.toolCallId, callId: m.toolCallId, name: str(m.toolName) ?? "", at: now }, m, now);
      return { ...tab, items: replaceRow(tab.items, m.toolCallId, row) };
    }
    case "custom":
      return end ? customEnd(tab, m, messageId, now) : tab;
    default:
      return tab;
  }
}

function messageUpdate(tab: TabState, frame: Frame, now: number): TabState {
  const ev = frame.assistantMessageEvent as AssistantMessageEvent | undefined;
  const messageId = str(frame.messageId);
  if (!isObject(ev) || !messageId) return tab;
  const streamingRow = (): AssistantRow => findRow(tab.items, messageId, "assistant") ?? { kind: "assistant", id: messageId, at: now, text: "", streaming: true };
  switch (ev.type) {
    case "start": {
      if (!isObject(ev.message)) return tab;
      const row: AssistantRow = { ...streamingRow(), text: messageText(ev.message.content), streaming: true };
      const thinking = thinkingText(ev.message.content);
      if (thinking) row.thinking = thinking;
      else delete row.thinking;
      if (typeof ev.message.model === "string") row.model = ev.message.model;
      return { ...tab, items: replaceRow(tab.items, messageId, row) };
    }
    case "text_delta":
    case "thinking_delta": {
      if (typeof ev.delta !== "string" || ev.delta === "") return tab;
      const prev = streamingRow();
      const row: AssistantRow = ev.type === "text_delta" ? { ...prev, text: prev.text + ev.delta } : { ...prev, thinking: (prev.thinking ?? "") + ev.delta };
      return { ...tab, items: replaceRow(tab.items, messageId, row) };
    }
    case "toolcall_start": {
      const block = ev.block;
      if (!isObject(block) || block.type !== "toolCall" || typeof block.id !== "string") return tab;
      if (!STREAMED_ARG_TOOLS.includes(block.name) || tab.items.some((r) => r.id === block.id)) return tab;
      const row: ToolRow = {
        kind: "tool",
        id: block.id,
        callId: block.id,
        name: block.name,
        at: now,
        status: "running",
        startedAt: now,
        argsStreaming: true,
        argsText: "",
        messageId,
      };
      if (typeof ev.contentIndex === "number") row.contentIndex = ev.contentIndex;
      return { ...tab, items: [...tab.items, row] };
    }
    case "toolcall_delta": {
      if (typeof ev.delta !== "string") return tab;
      const i = tab.items.findIndex((r) => r.kind === "tool" && r.argsStreaming === true && r.messageId === messageId && r.contentIndex === ev.contentIndex);
      if (i < 0) return tab;
      const items = writableRows(tab.items);
      const r = items[i] as ToolRow;
      items[i] = { ...r, argsText: (r.argsText ?? "") + ev.delta };
      return { ...tab, items };
    }
    case "toolcall_end": {
      const call = ev.toolCall;
      if (!isObject(call) || typeof call.id !== "string") return tab;
      const prev = findRow(tab.items, call.id, "tool");
      return prev ? { ...tab, items: replaceRow(tab.items, call.id, { ...prev, args: call.arguments }) } : tab;
    }
    default:
      return tab;
  }
}

// ---- tools ----

function toolStart(tab: TabState, frame: Frame, now: number): TabState {
  const id = str(frame.toolCallId);
  if (!id) return tab;
  const prev = findRow(tab.items, id, "tool");
  const row: ToolRow = prev ? { ...prev } : { kind: "tool", id, callId: id, name: "", at: now, status: "running", startedAt: now };
  row.status = "running";
  if (typeof frame.toolName === "string") row.name = frame.toolName;
  row.args = frame.args;
  const intent = shortText(frame.intent);
  if (intent !== undefined) row.intent = intent;
  delete row.argsStreaming;
  delete row.argsText;
  delete row.messageId;
  delete row.contentIndex;
  return { ...tab, items: replaceRow(tab.items, id, row) };
}

function toolEnd(tab: TabState, frame: Frame, now: number): TabState {
  const id = str(frame.toolCallId);
  if (!id) return tab;
  const result = isObject(frame.result) ? frame.result : {};
  const row = finishTool(
    findRow(tab.items, id, "tool"),
    { id, callId: id, name: str(frame.toolName) ?? "", at: now },
    { content: result.content, details: result.details, isError: frame.isError },
    now,
  );
  return { ...tab, items: replaceRow(tab.items, id, row) };
}

function toolUpdate(tab: TabState, frame: Frame): TabState {
  const id = str(frame.toolCallId);
  const prev = id ? findRow(tab.items, id, "tool") : undefined;
  if (!id || !prev || !isObject(frame.partialResult)) return tab;
  const row: ToolRow = { ...prev, partialText: messageText(frame.partialResult.content) };
  const d = frame.partialResult.details;
  if (isObject(d) && Object.keys(d).length > 0) row.details = d;
  return { ...tab, items: replaceRow(tab.items, id, row) };
}

function toolStream(tab: TabState, frame: Frame, now: number): TabState {
  const id = str(frame.toolCallId);
  if (!id || !isObject(frame.update)) return tab;
  const prev: ToolRow = findRow(tab.items, id, "tool") ?? {
    kind: "tool",
    id,
    callId: id,
    name: str(frame.toolName) ?? "",
    at: now,
    status: "running",
    startedAt: now,
  };
  return { ...tab, items: replaceRow(tab.items, id, { ...prev, details: { ...(prev.details ?? {}), ...frame.update } }) };
}

// ---- sub-agents ----

function mergeSubagent(tab: TabState, payload: Record<string, unknown>, now: number, intentFrom?: unknown): TabState {
  const progress = isObject(payload.progress) ? payload.progress : {};
  const id = str(progress.id) ?? str(payload.id);
  if (!id) return tab;
  const prev = tab.subagents[id];
  const rec: SubagentRecord = { agent: "", status: "pending", ...prev, ...payload, ...progress, id, updatedAt: now };
  rec.firstSeenAt = prev?.firstSeenAt ?? now;
  const intent = shortText(intentFrom ?? rec.lastIntent);
  if (intent !== undefined) rec.lastIntent = intent;
  else delete rec.lastIntent;
  delete rec.progress;
  delete rec.event;
  return { ...tab, subagents: { ...tab.subagents, [id]: rec } };
}

function subagentEvent(tab: TabState, frame: Frame, now: number): TabState {
  if (!isObject(frame.payload)) return tab;
  const ev = frame.payload.event;
  const intent = isObject(ev) && ev.type === "tool_execution_start" ? ev.intent : undefined;
  return mergeSubagent(tab, frame.payload, now, intent);
}

const STREAM_EVENTS: Record<string, [string, string]> = {
  start: ["message_start", "tool_execution_start"],
  update: ["message_update", "tool_execution_update"],
  end: ["message_end", "tool_execution_end"],
};

export function isSubagentStreamFrame(frame: Frame): boolean {
  return typeof frame.subagentId === "string" && typeof frame.event === "string" && frame.event in STREAM_EVENTS;
}

function subagentStream(tab: TabState, frame: Frame, now: number): TabState {
  const sid = frame.subagentId as string;
  const pair = STREAM_EVENTS[frame.event as string]!;
  const type = frame.type === "subagent_tool" ? pair[1] : pair[0];
  const prev: SubagentStream = tab.subagentStreams[sid] ?? { items: [], endedTs: [], lastFrameAt: now, fileChanges: [] };
  const inner: Frame = { ...frame, type };
  delete inner.subagentId;
  delete inner.event;
  const msg = isObject(inner.message) ? inner.message : undefined;
  const ts = typeof msg?.timestamp === "number" ? msg.timestamp : undefined;
  let items = prev.items;
  let endedTs = prev.endedTs;
  let fileChanges = prev.fileChanges;
  if ((type === "message_start" || type === "message_update") && ts !== undefined && endedTs.includes(ts)) {
    return { ...tab, subagentStreams: { ...tab.subagentStreams, [sid]: { ...prev, lastFrameAt: now } } };
  }
  if (type === "message_end" && ts !== undefined) {
    items = items.filter((r) => r.ts !== ts || (r.kind !== "user" && r.kind !== "assistant"));
    endedTs = [...endedTs, ts];
  }
  const sub = stepFrame({ ...tab, items, subagentStreams: {} }, inner, now);
  items = sub.items;
  if (type === "tool_execution_end" && typeof inner.toolCallId === "string") {
    const done = findRow(items, inner.toolCallId, "tool");
    if (done) {
      const change: SubagentStream["fileChanges"][number] = { id: done.callId, name: done.name, args: done.args };
      if (done.details) change.details = done.details;
      fileChanges = [...fileChanges.filter((c) => c.id !== done.callId), change];
    }
  }
  return { ...tab, subagentStreams: { ...tab.subagentStreams, [sid]: { items, endedTs, lastFrameAt: now, fileChanges } } };
}

/** Drops the row lists of sub-agents not shown and silent for 10 minutes. */
export function pruneSubagentStreams(tab: TabState, now: number, shown: ReadonlySet<string>): TabState {
  const keep = Object.entries(tab.subagentStreams).filter(([id, s]) => shown.has(id) || now - s.lastFrameAt < SUBAGENT_STREAM_IDLE_MS);
  return keep.length === Object.keys(tab.subagentStreams).length ? tab : { ...tab, subagentStreams: Object.fromEntries(keep) };
}

// ---- dialogs ----

function setToolAwaiting(items: Row[], tool: string, awaiting: boolean): Row[] {
  const from = awaiting ? "running" : "awaiting_approval";
  for (let i = items.length - 1; i >= 0; i--) {
    const r = items[i]!;
    if (r.kind === "tool" && r.name === tool && r.status === from) {
      const next = [...items];
      next[i] = { ...r, status: awaiting ? "awaiting_approval" : "running" };
      return next;
    }
  }
  return items;
}

function dialogRequest(tab: TabState, req: ExtensionUiRequest, now: number): TabState {
  const q = questionFromRequest(req, now);
  if (q) {
    const items = q.toolApproval ? setToolAwaiting(tab.items, q.toolApproval.tool, true) : tab.items;
    return { ...tab, items, pending: addPendingQuestion(tab.pending, q) };
  }
  switch (req.method) {
    case "cancel": {
      const gone = tab.pending.find((p) => p.id === req.targetId);
      if (!gone) return tab;
      const items = gone.toolApproval ? setToolAwaiting(tab.items, gone.toolApproval.tool, false) : tab.items;
      return { ...tab, items, pending: tab.pending.filter((p) => p !== gone) };
    }
    case "notify":
      return typeof req.message === "string" ? notice(tab, noticeLevel(req.notifyType), stripAnsi(req.message), now) : tab;
    case "setStatus": {
      if (typeof req.statusKey !== "string") return tab;
      const text = stripAnsi(typeof req.statusText === "string" ? req.statusText : "");
      const statusLine = { ...tab.statusLine };
      if (text) statusLine[req.statusKey] = text;
      else delete statusLine[req.statusKey];
      return { ...tab, statusLine };
    }
    case "setTitle":
      return typeof req.title === "string" && req.title !== "" ? { ...tab, title: req.title } : tab;
    case "open_url": {
      const url = str(req.launchUrl) ?? str(req.url);
      if (!url) return tab;
      const text = RPC_TEXTS.openingUrl(url) + (typeof req.instructions === "string" && req.instructions ? `\n${req.instructions}` : "");
      return notice(tab, "info", text, now);
    }
    default:
      return tab;
  }
}

/** The address a dialog frame asks to open in the user's browser (the step only notes it; the conversation opens it). */
export function dialogUrl(frame: Frame): string | undefined {
  if (frame.type !== "extension_ui_request" || frame.method !== "open_url") return undefined;
  return str(frame.launchUrl) ?? str(frame.url);
}

/** Answers a pending question: writes the answer when the engine lives and updates the tab. */
export function answerQuestion(
  tab: TabState,
  questionId: string,
  answer: DialogAnswer,
  engine: { exited: boolean; send(frame: Record<string, unknown>): Promise<void> } | undefined,
  now: number,
): TabState {
  const q = tab.pending.find((p) => p.id === questionId);
  if (!q) return tab;
  const items = q.toolApproval ? setToolAwaiting(tab.items, q.toolApproval.tool, false) : tab.items;
  if (!engine || engine.exited) {
    return notice({ ...tab, items, pending: tab.pending.filter((p) => p !== q) }, "error", RPC_TEXTS.engineGone, now);
  }
  void engine.send(dialogResponse(q.id, answer)).catch(() => {});
  const pending = answerRemovesQuestion(q, answer) ? tab.pending.filter((p) => p !== q) : tab.pending.map((p) => (p === q ? { ...p, answered: true } : p));
  return { ...tab, items, pending };
}

// ---- compaction, retry ----

function compactionEnd(tab: TabState, frame: Frame, now: number): TabState {
  let text: string;
  let level: NoticeLevel = "info";
  const err = str(frame.errorMessage);
  if (frame.aborted === true) text = T.compactionCancelled;
  else if (frame.skipped) {
    const why = typeof frame.skipped === "string" ? frame.skipped : err;
    text = why ? T.nothingToCompactWhy(why) : T.nothingToCompact;
  } else if (err) {
    text = T.compactionFailed(err);
    level = "error";
  } else {
    const before = isObject(frame.result) ? frame.result.tokensBefore : undefined;
    text = typeof before === "number" ? T.compactedFrom(Math.round(before / 1000)) : T.compacted;
  }
  const id = tab.compactionNoticeId;
  const prev = id ? findRow(tab.items, id, "notice") : undefined;
  const next: TabState = { ...tab };
  delete next.compactionNoticeId;
  if (prev) {
    next.items = replaceRow(tab.items, prev.id, { ...prev, text, level });
    return next;
  }
  return notice(next, level, text, now);
}

function retryStart(tab: TabState, frame: Frame): TabState {
  const delay = typeof frame.delayMs === "number" ? frame.delayMs : 0;
  let text = T.retryIn(Math.ceil(delay / 1000));
  if (typeof frame.attempt === "number" && typeof frame.maxAttempts === "number") text += ` (${frame.attempt}/${frame.maxAttempts})`;
  return { ...tab, statusLine: { ...tab.statusLine, [RETRY_STATUS_KEY]: text } };
}

function clearRetry(statusLine: Record<string, string>): Record<string, string> {
  if (!(RETRY_STATUS_KEY in statusLine)) return statusLine;
  const next = { ...statusLine };
  delete next[RETRY_STATUS_KEY];
  return next;
}

// ---- the step ----

export function stepFrame(tab: TabState, frame: Frame, now: number): TabState {
  if (isSubagentStreamFrame(frame)) return subagentStream(tab, frame, now);
  switch (frame.type) {
    case "agent_start": {
      const next: TabState = { ...tab, status: "running", turnStarted: true };
      delete next.lastError;
      delete next.lastErrorKind;
      return next;
    }
    case "agent_end":
      if (frame.isTerminal === false) return tab;
      return returnUnsent(
        endTurnQuestions(
          {
            ...tab,
            items: finishRows(tab.items, now, frame.aborted === true),
            pending: tab.pending.filter((p) => !p.answered),
            status: "idle",
            sendPending: false,
            statusLine: clearRetry(tab.statusLine),
          },
          now,
        ),
        now,
        false,
      );
    case "session_settled":
      return returnUnsent({ ...tab, items: finishRows(tab.items, now), status: "idle", sendPending: false, statusLine: clearRetry(tab.statusLine), turnStarted: false }, now, true);
    case "prompt_result": {
      if (frame.status !== "error") return tab;
      const err = isObject(frame.error) ? frame.error : {};
      const message = str(err.message) || T.modelFailed;
      return addErrorNotice({ ...tab, sendPending: false }, message, undefined, now, true, err.code === "cost_cap" ? "cost" : undefined);
    }
    case "message_start":
    case "message_end":
      return messageFrame(tab, frame, now);
    case "message_update":
      return messageUpdate(tab, frame, now);
    case "tool_execution_start":
      return toolStart(tab, frame, now);
    case "tool_execution_update":
      return toolUpdate(tab, frame);
    case "tool_stream_update":
      return toolStream(tab, frame, now);
    case "tool_execution_end":
      return toolEnd(tab, frame, now);
    case "notice": {
      const level = noticeLevel(frame.level);
      const message = str(frame.message);
      if (message === undefined || (level === "info" && message.startsWith("xd://"))) return tab;
      return notice(tab, level, message, now);
    }
    case "queue_update": {
      const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
      return { ...tab, queue: { steering: texts(frame.steering), followUp: texts(frame.followUp) } };
    }
    case "model_changed":
      return isObject(frame.model) ? { ...tab, model: frame.model as TabState["model"] } : tab;
    case "thinking_level_changed":
      return typeof frame.thinkingLevel === "string" ? { ...tab, thinkingLevel: frame.thinkingLevel } : tab;
    case "subagent_lifecycle":
    case "subagent_progress":
      return isObject(frame.payload) ? mergeSubagent(tab, frame.payload, now) : tab;
    case "subagent_event":
      return subagentEvent(tab, frame, now);
    case "auto_compaction_start":
    case "manual_compaction_start": {
      if (tab.compactionNoticeId && tab.items.some((r) => r.id === tab.compactionNoticeId)) return tab;
      const next = notice(tab, "info", T.compacting, now);
      return { ...next, compactionNoticeId: next.items[next.items.length - 1]!.id };
    }
    case "auto_compaction_end":
    case "manual_compaction_end":
      return compactionEnd(tab, frame, now);
    case "extension_error":
      return notice(tab, "error", T.extensionError(String(frame.extensionPath ?? ""), String(frame.event ?? ""), String(frame.error ?? "")), now);
    case "rpc_frame_error":
      return notice(tab, "error", T.transport(String(frame.error ?? "")), now);
    case "token_rate":
      return typeof frame.tokens === "number" && typeof frame.windowMs === "number" ? { ...tab, tokenRate: { tokens: frame.tokens, windowMs: frame.windowMs } } : tab;
    case "auto_retry_start":
      return retryStart(tab, frame);
    case "auto_retry_end":
      return { ...tab, statusLine: clearRetry(tab.statusLine) };
    case "extension_ui_request":
      return dialogRequest(tab, frame as ExtensionUiRequest, now);
    default:
      return tab;
  }
}

/** Applies frames in order. */
export function stepFrames(tab: TabState, frames: readonly Frame[], now: number): TabState {
  if (steppingBatch) return frames.reduce((t, f) => stepFrame(t, f, now), tab);
  steppingBatch = true;
  try {
    return frames.reduce((t, f) => stepFrame(t, f, now), tab);
  } finally {
    steppingBatch = false;
    batchRows = undefined;
  }
}
