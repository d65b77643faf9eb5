// A sub-agent's own transcript, read in steps: the agent hands out what was
// added since the last byte read; when the agent cannot answer (its engine is
// gone, the sub-agent is unknown to it) the sub-agent's session file is read
// through the session tail instead. One reader per conversation and sub-agent.

import { signal, type Signal } from "@preact/signals";
import { replayHistory } from "../conversation/history";
import { isObject } from "../conversation/text";
import type { Row, SubagentRecord, SubagentStream } from "../conversation/types";
import { call, type FileTouch } from "../platform/commands";
import { errorText } from "../platform/errors";
import type { EngineClient } from "../rpc/client";
import type { AgentMessage } from "../rpc/messages";

export interface SubagentTranscript {
  messages: AgentMessage[];
  /** Where the last read came from. */
  source?: "agent" | "file";
  loading: boolean;
  error?: string;
}

interface Cursor {
  source?: "agent" | "file";
  /** The agent's `nextByte`, or the session file's offset. */
  next: number;
  reading?: Promise<void>;
  again: boolean;
}

export interface TranscriptDeps {
  /** The tab's engine when one is attached and alive. */
  engineOf(tabId: string): EngineClient | undefined;
}

const LIVE = new Set(["pending", "started", "running"]);
const key = (tabId: string, subagentId: string) => `${tabId}\u0000${subagentId}`;

export class SubagentTranscripts {
  private readonly cursors = new Map<string, Cursor>();
  private readonly states = new Map<string, Signal<SubagentTranscript>>();
  private readonly touches = new Map<string, Signal<FileTouch[] | undefined>>();

  constructor(private readonly deps: TranscriptDeps) {}

  /** The transcript signal of one sub-agent (empty until read). */
  of(tabId: string, subagentId: string): Signal<SubagentTranscript> {
    const k = key(tabId, subagentId);
    let s = this.states.get(k);
    if (!s) {
      s = signal<SubagentTranscript>({ messages: [], loading: false });
      this.states.set(k, s);
    }
    return s;
  }

  /** Reads what was added since the last read; reads asked for meanwhile run once after it. */
  read(tabId: string, record: SubagentRecord): Promise<void> {
    const k = key(tabId, record.id);
    let cur = this.cursors.get(k);
    if (!cur) {
      cur = { next: 0, again: false };
      this.cursors.set(k, cur);
    }
    if (cur.reading) {
      cur.again = true;
      return cur.reading;
    }
    const c = cur;
    const run = async () => {
      do {
        c.again = false;
        await this.step(tabId, record, c);
      } while (c.again);
    };
    c.reading = run().finally(() => {
      c.reading = undefined;
    });
    return c.reading;
  }

  /** Files a sub-agent touched, as its session file records them (for sub-agents seen before a restart). */
  touchesOf(tabId: string, subagentId: string): Signal<FileTouch[] | undefined> {
    const k = key(tabId, subagentId);
    let s = this.touches.get(k);
    if (!s) {
      s = signal<FileTouch[] | undefined>(undefined);
      this.touches.set(k, s);
    }
    return s;
  }

  async readTouches(tabId: string, record: SubagentRecord): Promise<void> {
    const file = typeof record.sessionFile === "string" ? record.sessionFile : undefined;
    if (!file) return;
    try {
      const found = await call("subagent_file_touches", { paths: [file] });
      this.touchesOf(tabId, record.id).value = found[file] ?? [];
    } catch {
      // Only a help for the file list: the live tool events still fill it.
    }
  }

  /** Forgets a tab's readers (the tab closed or released its rows). */
  forget(tabId: string): void {
    const prefix = `${tabId}\u0000`;
    for (const k of [...this.cursors.keys()]) if (k.startsWith(prefix)) this.cursors.delete(k);
    for (const k of [...this.states.keys()]) if (k.startsWith(prefix)) this.states.delete(k);
    for (const k of [...this.touches.keys()]) if (k.startsWith(prefix)) this.touches.delete(k);
  }

  private async step(tabId: string, record: SubagentRecord, cur: Cursor): Promise<void> {
    const state = this.of(tabId, record.id);
    state.value = { ...state.peek(), loading: true };
    let agentError: unknown;
    const engine = this.deps.engineOf(tabId);
    if (engine && !engine.exited) {
      try {
        const fromByte = cur.source === "agent" ? cur.next : 0;
        const reply = await engine.request("get_subagent_messages", { subagentId: record.id, fromByte });
        const fresh = (Array.isArray(reply.messages) ? reply.messages : []).filter(isObject) as AgentMessage[];
        // A reset (the transcript was rewritten) or a change of source starts the list again.
        const base = reply.reset || cur.source !== "agent" ? [] : state.peek().messages;
        cur.source = "agent";
        cur.next = typeof reply.nextByte === "number" ? reply.nextByte : fromByte;
        state.value = { messages: [...base, ...fresh], source: "agent", loading: false };
        return;
      } catch (err) {
        agentError = err;
      }
    }
    const file = typeof record.sessionFile === "string" ? record.sessionFile : undefined;
    if (!file) {
      state.value = { ...state.peek(), loading: false, error: agentError === undefined ? undefined : errorText(agentError) };
      return;
    }
    try {
      const offset = cur.source === "file" ? cur.next : 0;
      const tail = await call("session_tail", { path: file, offset });
      const fresh = (Array.isArray(tail.messages) ? tail.messages : []).filter(isObject) as AgentMessage[];
      const base = tail.reset || cur.source !== "file" ? [] : state.peek().messages;
      cur.source = "file";
      cur.next = tail.offset;
      state.value = { messages: [...base, ...fresh], source: "file", loading: false };
    } catch (err) {
      state.value = { ...state.peek(), loading: false, error: errorText(err) };
    }
  }
}

/**
 * The rows a sub-agent's view shows: its transcript replayed, then the rows of
 * its live stream whose messages the transcript does not hold yet.
 */
export function subagentRows(record: SubagentRecord, transcript: readonly AgentMessage[], stream: SubagentStream | undefined): Row[] {
  const replay = replayHistory(transcript, { settled: !LIVE.has(record.status) });
  if (!stream || stream.items.length === 0) return replay.rows;
  const seen = new Set(replay.rows.map((r) => r.ts).filter((t): t is number => t !== undefined));
  const seenTools = new Set(replay.rows.filter((r) => r.kind === "tool").map((r) => (r.kind === "tool" ? r.callId : "")));
  const live = stream.items.filter((r) => (r.kind === "tool" ? !seenTools.has(r.callId) : r.ts === undefined || !seen.has(r.ts)));
  return [...replay.rows, ...live];
}

/** Tools whose calls change files. */
const FILE_TOOLS = new Set(["edit", "write", "multiedit", "apply_patch", "ast_edit"]);

/**
 * The files a sub-agent changed or made images of, in first-touch order, from
 * its finished tool calls (live ones, or those its session file records).
 */
export function touchedFiles(changes: readonly { name?: string; args?: unknown; details?: unknown }[]): string[] {
  const out: string[] = [];
  const add = (v: unknown) => {
    if (typeof v === "string" && v && !out.includes(v)) out.push(v);
  };
  for (const c of changes) {
    const details = isObject(c.details) ? c.details : {};
    const args = isObject(c.args) ? c.args : {};
    const images = Array.isArray(details.imagePaths) ? details.imagePaths : [];
    if (!FILE_TOOLS.has(c.name ?? "")) {
      images.forEach(add);
      continue;
    }
    if (Array.isArray(details.perFileResults)) {
      for (const p of details.perFileResults) if (isObject(p)) add(p.path);
    }
    add(details.resolvedPath ?? details.path ?? args.path ?? args.file);
    if (typeof args.input === "string") {
      // A patch names its files on its "*** Update File: path" lines.
      for (const line of args.input.split("\n")) {
        const m = /^\s*\*\*\* (?:Add|Update|Delete) File: (.+)$/.exec(line);
        if (m) add(m[1]!.trim());
      }
    }
    images.forEach(add);
  }
  return out;
}
