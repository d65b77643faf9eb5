// Dialogs the agent opens with extension_ui_request: the pending questions of
// a conversation, their countdown text, choice lists and answer shapes.

import type { ExtensionUiRequest, QuestionMethod } from "./messages";
import { QUESTION_METHODS } from "./messages";
import { RPC_TEXTS as T } from "./texts";

export interface ChoiceList {
  marker: "radio" | "checkbox";
  /** Options [0, markable) can be marked. */
  markable: number;
  checked: number[];
  focus: number;
  details: (string | undefined)[];
  /** Index of the "Done selecting" action, after the markable options. */
  doneIndex?: number;
  /** Index of the "Other…" action, after the markable options. */
  otherIndex?: number;
}

export interface AskOption {
  label: string;
  [key: string]: unknown;
}
export interface AskQuestion {
  id: string;
  question?: string;
  options?: AskOption[];
  multiSelect?: boolean;
  [key: string]: unknown;
}

export interface PendingQuestion {
  id: string;
  method: QuestionMethod;
  title?: string;
  message?: string;
  options: string[];
  questions?: AskQuestion[];
  /** Time limit in milliseconds, when the agent gave one. */
  timeout?: number;
  arrivedAt: number;
  /** An input whose text is cleared from the field once sent. */
  secret: boolean;
  /** Set when the title asks to allow a tool call. */
  toolApproval?: { tool: string; details?: string };
  choice?: ChoiceList;
  /** A checkbox question answered with a markable option stays until the turn ends. */
  answered?: boolean;
}

export type DialogAnswer = { value: string } | { cancelled: true } | { confirmed: boolean } | { answers: { id: string; selectedOptions: string[]; customInput?: string }[] };

const TOOL_APPROVAL = /^Allow tool: (\S+)(?:\n([\s\S]*))?$/;
const SELECTED_COUNT = /^\(\d+[^)]*\) /;

export function isQuestionMethod(method: unknown): method is QuestionMethod {
  return typeof method === "string" && (QUESTION_METHODS as readonly string[]).includes(method);
}

export function toolApprovalOf(title: string | undefined): { tool: string; details?: string } | undefined {
  const m = title === undefined ? null : TOOL_APPROVAL.exec(title);
  if (!m?.[1]) return undefined;
  return m[2] === undefined ? { tool: m[1] } : { tool: m[1], details: m[2] };
}

const optionText = (o: unknown): string =>
  typeof o === "string" ? o : o !== null && typeof o === "object" && typeof (o as { label?: unknown }).label === "string" ? (o as { label: string }).label : String(o);

function choiceList(req: ExtensionUiRequest, options: string[]): ChoiceList | undefined {
  const marker = req.selectionMarker;
  if (req.method !== "select" || (marker !== "radio" && marker !== "checkbox")) return undefined;
  let markable: number;
  if (typeof req.markableCount === "number") markable = Math.max(0, Math.min(options.length, req.markableCount));
  else if (marker === "radio" && options.length > 0 && options[options.length - 1]!.startsWith("Other")) markable = options.length - 1;
  else markable = options.length;
  const list: ChoiceList = {
    marker,
    markable,
    checked: Array.isArray(req.checkedIndices) ? req.checkedIndices.filter((i) => Number.isInteger(i) && i >= 0 && i < markable) : [],
    focus: typeof req.initialIndex === "number" ? req.initialIndex : 0,
    details: options.map((_, i) => {
      const d = req.optionDetails?.[i]?.description;
      return typeof d === "string" ? d : undefined;
    }),
  };
  for (let i = markable; i < options.length; i++) {
    const text = options[i]!;
    if (list.doneIndex === undefined && /Done selecting/.test(text)) list.doneIndex = i;
    else if (list.otherIndex === undefined && text.startsWith("Other")) list.otherIndex = i;
  }
  return list;
}

/** The pending question a dialog request becomes (question methods only). */
export function questionFromRequest(req: ExtensionUiRequest, now: number): PendingQuestion | undefined {
  if (!isQuestionMethod(req.method)) return undefined;
  const options = Array.isArray(req.options) ? req.options.map(optionText) : [];
  const q: PendingQuestion = { id: String(req.id), method: req.method, options, arrivedAt: now, secret: req.secret === true };
  if (typeof req.title === "string") q.title = req.title;
  if (typeof req.message === "string") q.message = req.message;
  if (Array.isArray(req.questions)) q.questions = req.questions as AskQuestion[];
  if (typeof req.timeout === "number") q.timeout = req.timeout;
  const approval = toolApprovalOf(q.title);
  if (approval) q.toolApproval = approval;
  const choice = choiceList(req, options);
  if (choice) q.choice = choice;
  return q;
}

const bareTitle = (t: string | undefined) => (t ?? "").replace(SELECTED_COUNT, "");

/** Adds a question; a re-sent checkbox list replaces its earlier form in place. */
export function addPendingQuestion(pending: PendingQuestion[], q: PendingQuestion): PendingQuestion[] {
  if (q.choice?.marker === "checkbox") {
    const marks = q.options.slice(0, q.choice.markable);
    const i = pending.findIndex((p) => p.choice?.marker === "checkbox" && bareTitle(p.title) === bareTitle(q.title) && p.options.slice(0, p.choice.markable).join("\u0000") === marks.join("\u0000"));
    if (i >= 0) return pending.map((p, j) => (j === i ? q : p));
  }
  return [...pending, q];
}

/** "responde em m:ss", with the warning in the last 10 seconds; undefined without a limit. */
export function countdownText(q: PendingQuestion, now: number): string | undefined {
  if (q.timeout === undefined) return undefined;
  // A clock read before the question arrived must not show more than its limit.
  const leftMs = Math.min(q.timeout, Math.max(0, q.arrivedAt + q.timeout - now));
  const secs = Math.ceil(leftMs / 1000);
  const clock = `${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, "0")}`;
  return T.answersIn(clock) + (leftMs <= 10_000 ? T.timeRunningOut : "");
}

/** The line written for an answer: the answer's keys, then type and the dialog's id. */
export function dialogResponse(id: string, answer: DialogAnswer): Record<string, unknown> {
  return { ...answer, type: "extension_ui_response", id };
}

/** Builds the "ask" answer: chosen labels per question and a trimmed free answer. */
export function askAnswer(questions: AskQuestion[], chosen: Record<string, string[]>, free: Record<string, string> = {}): DialogAnswer {
  return {
    answers: questions.map((q) => {
      const custom = (free[q.id] ?? "").trim();
      const single = q.multiSelect !== true;
      const selectedOptions = custom && single ? [] : [...(chosen[q.id] ?? [])];
      return custom ? { id: q.id, selectedOptions, customInput: custom } : { id: q.id, selectedOptions };
    }),
  };
}

/** Whether the question leaves the pending list once this answer is sent. */
export function answerRemovesQuestion(q: PendingQuestion, answer: DialogAnswer): boolean {
  if (q.choice?.marker === "checkbox" && "value" in answer) {
    const i = q.options.indexOf(answer.value);
    if (i >= 0 && i < q.choice.markable) return false;
  }
  return true;
}

/** Strips terminal escape sequences (ESC "[" … final byte). */
export function stripAnsi(text: string): string {
  // eslint-disable-next-line no-control-regex
  return text.replace(/\u001b\[[0-?]*[ -/]*[@-~]/g, "");
}
