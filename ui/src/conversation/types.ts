// The rows of a conversation tab and the tab fields the frame step touches.

import type { PendingQuestion } from "../rpc/dialogs";
import type { ModelRef } from "../rpc/messages";

export interface RowImage {
  mimeType: string;
  data: string;
}

interface RowBase {
  id: string;
  at: number;
  /** The agent message's own timestamp, when the row came from one. */
  ts?: number;
}

export interface UserRow extends RowBase {
  kind: "user";
  text: string;
  images?: RowImage[];
}

export interface AssistantRow extends RowBase {
  kind: "assistant";
  text: string;
  thinking?: string;
  images?: RowImage[];
  model?: string;
  streaming: boolean;
  /** The reply was cut short by a stop. */
  stopped?: boolean;
}

/** "denied": the user refused the call; "stopped": the turn ended before it ran or finished. */
export type ToolStatus = "running" | "awaiting_approval" | "done" | "error" | "denied" | "stopped";

export interface ToolRow extends RowBase {
  kind: "tool";
  /** The agent's id of the call (equal to `id` for live rows). */
  callId: string;
  name: string;
  args?: unknown;
  intent?: string;
  status: ToolStatus;
  startedAt: number;
  endedAt?: number;
  partialText?: string;
  resultText?: string;
  images?: RowImage[];
  details?: Record<string, unknown>;
  argsStreaming?: boolean;
  argsText?: string;
  messageId?: string;
  contentIndex?: number;
}

export type NoticeLevel = "info" | "warning" | "error";
export type ErrorKind = "limit" | "credits" | "auth" | "overloaded" | "cost" | "other";

export interface NoticeRow extends RowBase {
  kind: "notice";
  level: NoticeLevel;
  text: string;
  errorKind?: ErrorKind;
  resetsAt?: number;
  subagentId?: string;
}

export type Row = UserRow | AssistantRow | ToolRow | NoticeRow;

export interface SubagentRecord {
  id: string;
  agent: string;
  status: string;
  firstSeenAt?: number;
  updatedAt?: number;
  lastIntent?: string;
  parentToolCallId?: string;
  sessionFile?: string;
  [key: string]: unknown;
}

/** The rows of one sub-agent's own stream. */
export interface SubagentStream {
  items: Row[];
  /** Timestamps of messages that have ended in this stream. */
  endedTs: number[];
  lastFrameAt: number;
  /** Files changed by its finished tool calls, oldest first. */
  fileChanges: { id: string; name: string; args?: unknown; details?: Record<string, unknown> }[];
}

export interface TabState {
  items: Row[];
  status: "idle" | "running";
  lastError?: string;
  lastErrorKind?: ErrorKind;
  sendPending: boolean;
  pending: PendingQuestion[];
  queue: { steering: string[]; followUp: string[] };
  model?: ModelRef;
  thinkingLevel?: string;
  /** Status-line entries by key (dialogs and the retry countdown). */
  statusLine: Record<string, string>;
  title?: string;
  subagents: Record<string, SubagentRecord>;
  subagentStreams: Record<string, SubagentStream>;
  /** True between agent_start and session_settled: a settled turn is a finished task. */
  turnStarted: boolean;
  /** The notice that shows compaction progress. */
  compactionNoticeId?: string;
  tokenRate?: { tokens: number; windowMs: number };
  /** The queued texts when the user stopped the turn, until it ends. */
  stopped?: { texts: string[]; at: number };
  /** Queued texts a stop left unsent, waiting to go back into the composer. */
  returned?: string[];
}

export const RETRY_STATUS_KEY = "auto_retry";

export function emptyTab(): TabState {
  return {
    items: [],
    status: "idle",
    sendPending: false,
    pending: [],
    queue: { steering: [], followUp: [] },
    statusLine: {},
    subagents: {},
    subagentStreams: {},
    turnStarted: false,
  };
}
