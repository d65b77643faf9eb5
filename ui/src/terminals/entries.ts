// The terminal entries of a conversation tab and how each source names and
// ends them: shells the user opens, the agent's bash calls, background jobs.

import { TERMINAL_TEXTS as T } from "./texts";

export type EntrySource = "pty" | "call" | "job";
export type EntryStatus = "running" | "done" | "failed" | "killed";

export const MAIN_OWNER = "Main";
/** Finished call entries kept per tab. */
export const FINISHED_CALLS_KEPT = 50;

export interface TerminalEntry {
  id: string;
  tabId: string;
  /** "Main" for the conversation, else the sub-agent's id. */
  ownerId: string;
  source: EntrySource;
  title: string;
  command: string;
  status: EntryStatus;
  startedAt: number;
  endedAt?: number;
  exitCode?: number;
  /** A call the user refused: it ended "failed" without having run. */
  refused?: boolean;
  acceptsInput: boolean;
  jobId?: string;
}

export function callEntryId(toolCallId: string, subagentId?: string): string {
  return subagentId ? `call:${subagentId}:${toolCallId}` : `call:${toolCallId}`;
}

export function jobEntryId(jobId: string): string {
  return `job:${jobId}`;
}

/** A bash call is titled by its command's first line, at most 80 characters. */
export function callTitle(command: string): string {
  const line = command.split("\n", 1)[0]!.trim();
  if (!line) return T.bashTitle;
  const chars = [...line];
  return chars.length > 80 ? `${chars.slice(0, 79).join("")}…` : line;
}

/** A started shell is named after its program and the folder: "bash · project". */
export function shellTitle(shell: string, cwd: string): string {
  const program = lastName(shell).replace(/\.exe$/i, "");
  const folder = lastName(cwd);
  return folder ? `${program} · ${folder}` : program;
}

function lastName(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? path;
}

/** The end of a shell or call: 0 or unknown is done, anything else failed. */
export function exitStatus(code: number | null | undefined): EntryStatus {
  return code === 0 || code === null || code === undefined ? "done" : "failed";
}

const JOB_STATUS: Record<string, EntryStatus> = {
  running: "running",
  completed: "done",
  failed: "failed",
  cancelled: "killed",
};

export interface JobFields {
  jobId: string;
  status: EntryStatus;
  title: string;
  command: string;
  startedAt: number;
  endedAt?: number;
  acceptsInput: boolean;
  totalBytes?: number;
}

const str = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);

/** What a job record (from jobs_list or job_update) says of its entry; none for tasks and unreadable records. */
export function jobFields(job: Record<string, unknown>): JobFields | undefined {
  const jobId = str(job.id) ?? str(job.jobId);
  if (!jobId || job.type === "task") return undefined;
  const status = JOB_STATUS[String(job.status)] ?? "running";
  const command = str(job.command) ?? "";
  const startedAt = typeof job.startedAt === "number" ? job.startedAt : 0;
  const fields: JobFields = {
    jobId,
    status,
    title: str(job.label) ?? (command || jobId),
    command,
    startedAt,
    acceptsInput: job.stdin === true,
  };
  if (status !== "running" && typeof job.durationMs === "number") fields.endedAt = startedAt + job.durationMs;
  if (typeof job.totalBytes === "number") fields.totalBytes = job.totalBytes;
  return fields;
}

/** The text of a tool result or partial result: its text parts, joined. */
export function resultText(result: unknown): string {
  if (!result || typeof result !== "object") return "";
  const content = (result as { content?: unknown }).content;
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content
    .filter((p): p is { type: "text"; text: string } => !!p && typeof p === "object" && p.type === "text" && typeof p.text === "string")
    .map((p) => p.text)
    .join("\n");
}

export function resultDetails(result: unknown): Record<string, unknown> {
  const d = result && typeof result === "object" ? (result as { details?: unknown }).details : undefined;
  return d && typeof d === "object" && !Array.isArray(d) ? (d as Record<string, unknown>) : {};
}

/** The job a call's result hands its output over to, if any. */
export function asyncJobId(details: Record<string, unknown>): string | undefined {
  const a = details.async;
  return a && typeof a === "object" ? str((a as Record<string, unknown>).jobId) : undefined;
}

/** Oldest first, by start time. */
export function byStart(a: TerminalEntry, b: TerminalEntry): number {
  return a.startedAt - b.startedAt;
}
