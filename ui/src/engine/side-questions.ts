// The side-question window of a conversation: a question asked beside the
// running turn, its answer streamed from btw_delta frames, the records the
// agent keeps of earlier ones, continuing a record and cancelling.

import { signal, type Signal } from "@preact/signals";
import { isObject } from "../conversation/text";
import { errorText } from "../platform/errors";
import type { Frame } from "../rpc/messages";

export interface SideRecord {
  id: string;
  question: string;
  answer: string;
  [key: string]: unknown;
}

export interface SideQuestionState {
  records: SideRecord[];
  /** The question being answered, while its answer streams. */
  asking?: { question: string; recordId?: string };
  answer: string;
  waiting: boolean;
  error?: string;
}

type Requester = (tabId: string, type: string, params?: Record<string, unknown>) => Promise<unknown>;

const str = (v: unknown) => (typeof v === "string" ? v : "");

/** A record from the agent's reply or frame; undefined when it has no id. */
export function sideRecord(v: unknown): SideRecord | undefined {
  if (!isObject(v) || typeof v.id !== "string") return undefined;
  return { ...v, id: v.id, question: str(v.question), answer: str(v.answer) };
}

function upsert(records: SideRecord[], rec: SideRecord): SideRecord[] {
  const i = records.findIndex((r) => r.id === rec.id);
  if (i < 0) return [...records, rec];
  const next = [...records];
  next[i] = rec;
  return next;
}

export class SideQuestions {
  private readonly states = new Map<string, Signal<SideQuestionState>>();

  constructor(private readonly request: Requester) {}

  of(tabId: string): Signal<SideQuestionState> {
    let s = this.states.get(tabId);
    if (!s) {
      s = signal<SideQuestionState>({ records: [], answer: "", waiting: false });
      this.states.set(tabId, s);
    }
    return s;
  }

  /** Whether the tab's window waits for an answer (the tab counts as busy). */
  waiting(tabId: string): boolean {
    return this.states.get(tabId)?.peek().waiting ?? false;
  }

  /** Loads the earlier records when the window opens. */
  async loadHistory(tabId: string): Promise<void> {
    const s = this.of(tabId);
    try {
      const reply = (await this.request(tabId, "get_btw_history")) as { records?: unknown };
      const records = (Array.isArray(reply?.records) ? reply.records : []).map(sideRecord).filter((r): r is SideRecord => r !== undefined);
      s.value = { ...s.peek(), records };
    } catch (err) {
      s.value = { ...s.peek(), error: errorText(err) };
    }
  }

  /** Asks a question; with a record id it continues that record. */
  async ask(tabId: string, question: string, recordId?: string): Promise<void> {
    const s = this.of(tabId);
    const asking = recordId ? { question, recordId } : { question };
    s.value = { ...s.peek(), asking, answer: "", waiting: true, error: undefined };
    try {
      const reply = (await this.request(tabId, "btw", recordId ? { question, recordId } : { question })) as { record?: unknown };
      const rec = sideRecord(reply?.record);
      const cur = s.peek();
      s.value = { ...cur, records: rec ? upsert(cur.records, rec) : cur.records, asking: undefined, answer: "", waiting: false };
    } catch (err) {
      s.value = { ...s.peek(), waiting: false, error: errorText(err) };
    }
  }

  async cancel(tabId: string): Promise<void> {
    const s = this.of(tabId);
    if (!s.peek().waiting) return;
    try {
      await this.request(tabId, "btw_cancel");
    } finally {
      s.value = { ...s.peek(), asking: undefined, answer: "", waiting: false };
    }
  }

  /** The window's frames from the tab's engine. */
  receive(tabId: string, frame: Frame): void {
    if (frame.type === "btw_delta") {
      const s = this.of(tabId);
      const delta = typeof frame.delta === "string" ? frame.delta : typeof frame.text === "string" ? frame.text : "";
      if (delta && s.peek().waiting) s.value = { ...s.peek(), answer: s.peek().answer + delta };
    } else if (frame.type === "btw_record") {
      const rec = sideRecord(frame.record ?? frame);
      if (!rec) return;
      const s = this.of(tabId);
      s.value = { ...s.peek(), records: upsert(s.peek().records, rec) };
    }
  }

  forget(tabId: string): void {
    this.states.delete(tabId);
  }
}
