// The terminal entries of every tab and their output, without any DOM: shells
// run through the native terminal commands, bash calls are filled from tool
// frames, background jobs are read with job requests while a view shows them.
// Views subscribe to an entry's merged output changes and call back for input,
// size changes and stop.

import { signal, type Signal } from "@preact/signals";
import type { BatchScheduler } from "../conversation/batch";
import { errorText, IpcChannel, isInApp } from "../platform/bridge";
import { call, type TerminalEvent } from "../platform/commands";
import type { ParamsOf, ReplyOf } from "../rpc/messages";
import type { Frame } from "../rpc/messages";
import type { Row } from "../conversation/types";
import { toolOutcome } from "../conversation/shared";
import { isObject } from "../conversation/text";
import { uiLog, type UiLogger } from "../log/logger";
import { OutputBuffers, type BufferLimits, type OutputBuffer } from "./buffers";
import { asyncJobId, byStart, callEntryId, callTitle, exitStatus, FINISHED_CALLS_KEPT, jobEntryId, jobFields, MAIN_OWNER, resultDetails, resultText, shellTitle, type TerminalEntry } from "./entries";
import { CURSOR_ANSWER, OutputFilter } from "./filters";
import { runningCommand } from "./foreground";
import { JobReading } from "./jobs";
import { TERMINAL_TEXTS as T } from "./texts";
import { FrameUpdates, type ChangeListener } from "./updates";

export const DEFAULT_COLS = 120;
export const DEFAULT_ROWS = 30;

type JobRequest = "job_output" | "job_stdin" | "job_resize" | "job_kill";

export interface TerminalsDeps {
  /** A request to the tab's engine (job requests); fails when it has none. */
  request<K extends JobRequest>(tabId: string, type: K, params: ParamsOf<K>): Promise<ReplyOf<K>>;
  log?: UiLogger;
  now?: () => number;
  scheduler?: BatchScheduler;
  inApp?: () => boolean;
  limits?: BufferLimits;
  /** The engine attached to a tab now: a job reported by another engine than before is a new job. */
  engine?: (tabId: string) => unknown;
}

export interface ShellOptions {
  cols?: number;
  rows?: number;
  shell?: string | null;
}

interface Shell {
  channel?: IpcChannel<TerminalEvent>;
  filter: OutputFilter;
  pid?: number;
  /** The command it ran at the last look, for a close that cannot wait for a new one. */
  running?: string;
  /** The look due after its output settles. */
  lookTimer?: ReturnType<typeof setTimeout>;
}

/** A shell that runs a command, and that command. */
export interface RunningShell {
  entry: TerminalEntry;
  command: string;
}

/** How long a shell's output rests before the shell is looked at again. */
const LOOK_AFTER_OUTPUT_MS = 500;

interface WriteQueue {
  send: (data: string) => Promise<unknown>;
  queued: string;
  waiters: ((error: string | null) => void)[];
}

const RED = "\x1b[31m";
const PLAIN = "\x1b[0m";

export class Terminals {
  private readonly lists = new Map<string, Signal<readonly TerminalEntry[]>>();
  private readonly shells = new Map<string, Shell>();
  private readonly jobFilters = new Map<string, OutputFilter>();
  private readonly writing = new Map<string, WriteQueue>();
  /** Per tab, the bash calls that ever had an entry (a closed or trimmed one does not come back). */
  private readonly knownCalls = new Map<string, Set<string>>();
  /** The engine each job entry was reported by. */
  private readonly jobEngines = new Map<string, unknown>();
  private readonly updates: FrameUpdates;
  readonly buffers: OutputBuffers;
  private readonly jobs: JobReading;
  private readonly log: UiLogger;
  private readonly now: () => number;
  private readonly inApp: () => boolean;
  private counter = 0;

  constructor(private readonly deps: TerminalsDeps) {
    this.log = deps.log ?? uiLog;
    this.now = deps.now ?? (() => Date.now());
    this.inApp = deps.inApp ?? isInApp;
    this.updates = new FrameUpdates(deps.scheduler);
    this.buffers = new OutputBuffers(this.updates, deps.limits);
    this.jobs = new JobReading({
      read: (tabId, jobId, fromByte) => deps.request(tabId, "job_output", { jobId, fromByte, maxBytes: 262144 }),
      buffer: (id) => this.buffers.ensure(id),
      shown: (id) => (this.buffers.get(id)?.viewers ?? 0) > 0,
      write: (id, text) => this.writeJob(id, text),
      failed: (id, err) => this.log.warn("terminal", "terminal.job.readFailed", { id, error: errorText(err) }),
    });
  }

  // ---- what views read ----

  /** The entries of a tab, oldest first. */
  entries(tabId: string): Signal<readonly TerminalEntry[]> {
    let list = this.lists.get(tabId);
    if (!list) this.lists.set(tabId, (list = signal([])));
    return list;
  }

  entry(id: string): TerminalEntry | undefined {
    for (const list of this.lists.values()) {
      const e = list.peek().find((x) => x.id === id);
      if (e) return e;
    }
    return undefined;
  }

  buffer(id: string): OutputBuffer | undefined {
    return this.buffers.get(id);
  }

  /**
   * A view opens on an entry: it writes the held text, then hears the changes
   * that follow (merged per display frame). A shown job's output is read.
   */
  open(id: string, listener: ChangeListener): { text: string; close: () => void } {
    this.updates.flush();
    const b = this.buffers.ensure(id);
    this.buffers.show(id, 1);
    const stop = this.updates.subscribe(id, listener);
    const e = this.entry(id);
    if (e?.source === "job") this.jobs.pump(e.tabId, id, e.jobId!);
    let closed = false;
    return {
      text: b.text,
      close: () => {
        if (closed) return;
        closed = true;
        stop();
        this.buffers.show(id, -1);
      },
    };
  }

  /** Hands collected changes to the views now (tests, and before a view reads the buffer). */
  flush(): void {
    this.updates.flush();
  }

  // ---- shells ----

  /** Opens a shell in the folder; the entry shows at once and fails in place if it cannot start. */
  openShell(tabId: string, cwd: string, options: ShellOptions = {}): TerminalEntry {
    const id = `pty:${this.now().toString(36)}-${++this.counter}`;
    const entry: TerminalEntry = {
      id,
      tabId,
      ownerId: MAIN_OWNER,
      source: "pty",
      title: T.shellTitle,
      command: "",
      status: "running",
      startedAt: this.now(),
      acceptsInput: true,
    };
    this.put(entry);
    this.buffers.ensure(id);
    const shell: Shell = { filter: OutputFilter.forShell() };
    this.shells.set(id, shell);
    if (!this.inApp()) {
      this.shellFailed(id, T.desktopOnly);
      return entry;
    }
    const channel = (shell.channel = new IpcChannel<TerminalEvent>((m) => this.shellEvent(id, m)));
    call("pty_spawn", {
      id,
      cwd,
      cols: options.cols ?? DEFAULT_COLS,
      rows: options.rows ?? DEFAULT_ROWS,
      shell: options.shell ?? null,
      onEvent: channel,
    }).then(
      (reply) => {
        if (typeof reply.pid === "number") shell.pid = reply.pid;
        this.patch(id, { title: shellTitle(reply.shell, cwd) });
      },
      (err) => this.shellFailed(id, errorText(err)),
    );
    return entry;
  }

  private shellFailed(id: string, text: string): void {
    if (!this.entry(id)) return;
    this.buffers.append(id, `${RED}${text}${PLAIN}\r\n`);
    this.patch(id, { status: "failed", endedAt: this.now() });
    this.log.warn("terminal", "pty.failed", { id, error: text });
  }

  private shellEvent(id: string, m: TerminalEvent): void {
    const shell = this.shells.get(id);
    if (!shell) return;
    if (m.type === "data") {
      const out = shell.filter.take(m.text);
      for (let i = 0; i < out.queries; i++) void this.writeShell(id, CURSOR_ANSWER);
      this.buffers.append(id, out.text);
      // A command starting or ending writes to the terminal: look again once it rests.
      if (shell.pid !== undefined) {
        clearTimeout(shell.lookTimer);
        shell.lookTimer = setTimeout(() => void this.lookAt(id), LOOK_AFTER_OUTPUT_MS);
      }
    } else if (m.type === "exit") {
      const e = this.entry(id);
      if (e?.status === "running") {
        const ended: Partial<TerminalEntry> = { status: exitStatus(m.code), endedAt: this.now() };
        if (typeof m.code === "number") ended.exitCode = m.code;
        this.patch(id, ended);
      }
    }
  }

  // ---- input, size, stop, close ----

  /** Typing into an entry. Answers the error text when it cannot take input, else null. */
  async input(id: string, data: string): Promise<string | null> {
    const e = this.entry(id);
    if (!e) return T.noInput;
    try {
      if (e.source === "pty") {
        if (e.status !== "running") return T.noInput;
        return await this.writeShell(id, data);
      }
      if (e.source === "job" && e.acceptsInput && e.status === "running") {
        const { tabId, jobId } = { tabId: e.tabId, jobId: e.jobId! };
        return await this.writeInOrder(id, data, (joined) => this.deps.request(tabId, "job_stdin", { jobId, data: joined }));
      }
      return T.noInput;
    } catch (err) {
      return errorText(err);
    }
  }

  private writeShell(id: string, data: string): Promise<string | null> {
    return this.writeInOrder(id, data, (joined) => call("pty_write", { id, data: joined }));
  }

  /**
   * Writes an entry's input in the order it came. Shell writes run on a pool
   * on the native side, and job input goes as separate requests, so two in
   * flight could land swapped: one goes at a time, and what is typed
   * meanwhile follows in the next, joined.
   */
  private writeInOrder(id: string, data: string, send: (data: string) => Promise<unknown>): Promise<string | null> {
    return new Promise((resolve) => {
      const q = this.writing.get(id);
      if (q) {
        q.queued += data;
        q.waiters.push(resolve);
        return;
      }
      const state = { queued: data, waiters: [resolve], send };
      this.writing.set(id, state);
      void this.drainWrites(id, state);
    });
  }

  private async drainWrites(id: string, state: WriteQueue): Promise<void> {
    while (state.queued) {
      const data = state.queued;
      const waiters = state.waiters;
      state.queued = "";
      state.waiters = [];
      let error: string | null = null;
      try {
        await state.send(data);
      } catch (err) {
        error = errorText(err);
      }
      for (const w of waiters) w(error);
    }
    this.writing.delete(id);
  }

  resize(id: string, cols: number, rows: number): void {
    const e = this.entry(id);
    if (!e || e.status !== "running") return;
    if (e.source === "pty") {
      call("pty_resize", { id, cols, rows }).catch((err) => this.log.warn("terminal", "terminal.resize", { id, error: errorText(err) }));
    } else if (e.source === "job") {
      this.deps.request(e.tabId, "job_resize", { jobId: e.jobId!, cols, rows }).catch((err) => this.log.warn("terminal", "terminal.resize", { id, error: errorText(err) }));
    }
  }

  /** Stops a running shell or job. */
  async stop(id: string): Promise<void> {
    const e = this.entry(id);
    if (!e || e.status !== "running") return;
    if (e.source === "pty") {
      this.patch(id, { status: "killed", endedAt: this.now() });
      await call("pty_kill", { id }).catch((err) => this.log.warn("terminal", "pty.kill.failed", { id, error: errorText(err) }));
    } else if (e.source === "job") {
      try {
        const reply = await this.deps.request(e.tabId, "job_kill", { jobId: e.jobId! });
        if (reply?.killed && this.entry(id)?.status === "running") this.patch(id, { status: "killed", endedAt: this.now() });
      } catch (err) {
        this.log.warn("terminal", "job.kill.failed", { id, error: errorText(err) });
      }
    }
  }

  // ---- commands running in shells ----

  private async lookAt(id: string): Promise<string | undefined> {
    const shell = this.shells.get(id);
    if (!shell || shell.pid === undefined || this.entry(id)?.status !== "running") return undefined;
    const running = await runningCommand(shell.pid);
    if (running === undefined) delete shell.running;
    else shell.running = running;
    return running;
  }

  private runningPtys(tabId: string | undefined): TerminalEntry[] {
    const lists = tabId === undefined ? [...this.lists.values()] : [this.entries(tabId)];
    return lists.flatMap((l) => l.peek().filter((e) => e.source === "pty" && e.status === "running"));
  }

  /** The shells (of a tab, or all) that run a command now, looked at afresh. */
  async runningCommands(tabId?: string): Promise<RunningShell[]> {
    const found = await Promise.all(this.runningPtys(tabId).map(async (entry) => ({ entry, command: await this.lookAt(entry.id) })));
    return found.filter((f): f is RunningShell => f.command !== undefined);
  }

  /** The shells that ran a command at their last look, without looking again. */
  knownRunningCommands(): RunningShell[] {
    return this.runningPtys(undefined).flatMap((entry) => {
      const command = this.shells.get(entry.id)?.running;
      return command === undefined ? [] : [{ entry, command }];
    });
  }

  /** Removes an entry and its output; a running shell is killed. */
  close(id: string): void {
    const e = this.entry(id);
    if (!e) return;
    this.remove(e.tabId, [id]);
  }

  /** The tab closed: its shells are killed and everything it held goes. */
  closeTab(tabId: string): void {
    const list = this.lists.get(tabId);
    if (!list) return;
    this.remove(
      tabId,
      list.peek().map((e) => e.id),
    );
    this.lists.delete(tabId);
    this.knownCalls.delete(tabId);
  }

  private remove(tabId: string, ids: string[]): void {
    const list = this.entries(tabId);
    const gone = new Set(ids);
    for (const e of list.peek()) {
      if (!gone.has(e.id)) continue;
      const shell = this.shells.get(e.id);
      if (shell) {
        clearTimeout(shell.lookTimer);
        if (e.status === "running") call("pty_kill", { id: e.id }).catch(() => {});
        shell.channel?.close();
        this.shells.delete(e.id);
      }
      this.jobFilters.delete(e.id);
      this.jobEngines.delete(e.id);
      this.buffers.drop(e.id);
    }
    list.value = list.peek().filter((e) => !gone.has(e.id));
  }

  // ---- frames of the tab's engine ----

  /** One frame of a tab's engine, as it arrives. */
  frame(tabId: string, frame: Frame): void {
    switch (frame.type) {
      case "tool_execution_start":
      case "tool_execution_update":
      case "tool_execution_end":
        if (typeof frame.subagentId === "string") return;
        this.toolFrame(tabId, frame, undefined);
        return;
      case "subagent_tool": {
        const kind = { start: "tool_execution_start", update: "tool_execution_update", end: "tool_execution_end" }[String(frame.event)];
        if (kind && typeof frame.subagentId === "string") this.toolFrame(tabId, { ...frame, type: kind }, frame.subagentId);
        return;
      }
      case "subagent_event": {
        const p = frame.payload as { id?: unknown; event?: unknown } | undefined;
        const ev = p?.event as Frame | undefined;
        if (typeof p?.id === "string" && ev && typeof ev.type === "string" && ev.type.startsWith("tool_execution_")) this.toolFrame(tabId, ev, p.id);
        return;
      }
      case "job_update":
        if (frame.job && typeof frame.job === "object") this.jobRecord(tabId, frame.job as Record<string, unknown>);
        return;
      case "job_activity":
        if (typeof frame.jobId === "string" && typeof frame.totalBytes === "number") this.jobActivity(tabId, frame.jobId, frame.totalBytes);
        return;
    }
  }

  /**
   * Rows of the conversation read from its stored history: its finished bash
   * calls that never had an entry get one, done or failed, with their output,
   * so they are still there after a restart. Only the newest are kept, as for
   * calls that ran live.
   */
  historyCalls(tabId: string, rows: readonly Row[]): void {
    const known = this.knownCallsOf(tabId);
    const found: { entry: TerminalEntry; text: string }[] = [];
    for (const row of rows) {
      if (row.kind !== "tool" || row.name !== "bash" || (row.status !== "done" && row.status !== "error")) continue;
      const id = callEntryId(row.callId);
      if (known.has(id)) continue;
      known.add(id);
      const details = row.details ?? {};
      if (asyncJobId(details)) continue;
      const args = (row.args ?? {}) as Record<string, unknown>;
      const command = typeof args.command === "string" ? args.command : "";
      const entry: TerminalEntry = {
        id,
        tabId,
        ownerId: MAIN_OWNER,
        source: "call",
        title: callTitle(command),
        command,
        status: row.status === "error" ? "failed" : "done",
        startedAt: row.startedAt,
        endedAt: row.endedAt ?? row.startedAt,
        acceptsInput: false,
      };
      if (typeof details.exitCode === "number") entry.exitCode = details.exitCode;
      found.push({ entry, text: row.resultText ?? "" });
    }
    if (found.length === 0) return;
    const newest = found.slice(-FINISHED_CALLS_KEPT);
    const list = this.entries(tabId);
    list.value = [...list.peek(), ...newest.map((f) => f.entry)].sort(byStart);
    for (const f of newest) this.buffers.replace(f.entry.id, f.text);
    this.trimFinishedCalls(tabId);
  }

  private knownCallsOf(tabId: string): Set<string> {
    let set = this.knownCalls.get(tabId);
    if (!set) this.knownCalls.set(tabId, (set = new Set()));
    return set;
  }

  /** The answer of jobs_list. */
  jobsListed(tabId: string, jobs: readonly Record<string, unknown>[]): void {
    for (const j of jobs) this.jobRecord(tabId, j);
  }

  private toolFrame(tabId: string, frame: Frame, subagentId: string | undefined): void {
    if (typeof frame.toolCallId !== "string") return;
    const id = callEntryId(frame.toolCallId, subagentId);
    if (frame.type === "tool_execution_start") {
      // A call id already listed (in this tab or another) is not started again.
      if (frame.toolName !== "bash" || this.entry(id)) return;
      this.knownCallsOf(tabId).add(id);
      const args = (frame.args ?? {}) as Record<string, unknown>;
      const command = typeof args.command === "string" ? args.command : "";
      this.put({
        id,
        tabId,
        ownerId: subagentId ?? MAIN_OWNER,
        source: "call",
        title: callTitle(command),
        command,
        status: "running",
        startedAt: this.now(),
        acceptsInput: false,
      });
      this.buffers.ensure(id);
      return;
    }
    const e = this.entry(id);
    // Output of a call only ever lands in the tab whose engine reported it.
    if (!e || e.tabId !== tabId) return;
    const result = frame.type === "tool_execution_end" ? frame.result : frame.partialResult;
    const details = resultDetails(result);
    if (asyncJobId(details)) {
      this.remove(tabId, [id]);
      return;
    }
    this.setCallText(id, resultText(result));
    if (frame.type === "tool_execution_end" && e.status === "running") {
      const ended: Partial<TerminalEntry> = { status: frame.isError === true ? "failed" : "done", endedAt: this.now() };
      if (typeof details.exitCode === "number") ended.exitCode = details.exitCode;
      // A refused call did not fail: the list says it was refused.
      if (frame.isError === true && toolOutcome({ ...(isObject(result) ? result : {}), isError: true }) === "denied") ended.refused = true;
      this.patch(id, ended);
      this.trimFinishedCalls(tabId);
    }
  }

  /** A call's output is its whole text so far: only a new tail is appended. */
  private setCallText(id: string, text: string): void {
    const held = this.buffers.get(id);
    const shown = held?.text ?? "";
    if (held && held.dropped === 0 && text.startsWith(shown)) this.buffers.append(id, text.slice(shown.length));
    else this.buffers.replace(id, text);
  }

  private trimFinishedCalls(tabId: string): void {
    const finished = this.entries(tabId)
      .peek()
      .filter((e) => e.source === "call" && e.status !== "running");
    const over = finished.length - FINISHED_CALLS_KEPT;
    if (over <= 0) return;
    const oldest = [...finished].sort((a, b) => (a.endedAt ?? 0) - (b.endedAt ?? 0) || byStart(a, b)).slice(0, over);
    this.remove(
      tabId,
      oldest.map((e) => e.id),
    );
  }

  /** The tab's engine was let go: the entries of its jobs go with it. */
  releaseJobs(tabId: string): void {
    const jobs = this.entries(tabId)
      .peek()
      .filter((e) => e.source === "job");
    if (jobs.length > 0)
      this.remove(
        tabId,
        jobs.map((e) => e.id),
      );
  }

  /**
   * The tab's engine ended: its jobs and the calls it was running ended with
   * it and can no longer be read or reached. Their entries stay, with what
   * they showed, as stopped.
   */
  engineEnded(tabId: string): void {
    for (const e of this.entries(tabId).peek()) {
      if (e.source === "pty" || e.status !== "running") continue;
      const rest = this.jobFilters.get(e.id)?.flush().text;
      if (rest) this.buffers.append(e.id, rest);
      this.patch(e.id, { status: "killed", endedAt: this.now(), acceptsInput: false });
    }
  }

  /** Whether a shell, call or job of the tab still runs (the tab is then kept busy). */
  hasRunning(tabId: string): boolean {
    return (
      this.lists
        .get(tabId)
        ?.peek()
        .some((e) => e.status === "running") ?? false
    );
  }

  private jobRecord(tabId: string, job: Record<string, unknown>): void {
    const f = jobFields(job);
    if (!f) return;
    const id = jobEntryId(f.jobId);
    // An engine that came after the one that ran the old job may use its id again.
    const engine = this.deps.engine?.(tabId);
    if (this.jobEngines.has(id) && this.jobEngines.get(id) !== engine && this.entry(id)) this.remove(this.entry(id)!.tabId, [id]);
    this.jobEngines.set(id, engine);
    const entry: TerminalEntry = {
      id,
      tabId,
      ownerId: MAIN_OWNER,
      source: "job",
      title: f.title,
      command: f.command,
      status: f.status,
      startedAt: f.startedAt,
      acceptsInput: f.acceptsInput,
      jobId: f.jobId,
    };
    if (f.endedAt !== undefined) entry.endedAt = f.endedAt;
    const prev = this.entry(id);
    if (prev?.status === "killed" && entry.status !== "running") entry.status = "killed";
    this.put(entry);
    const b = this.buffers.ensure(id);
    if (f.totalBytes !== undefined) b.totalBytes = Math.max(b.totalBytes, f.totalBytes);
    this.jobs.pump(tabId, id, f.jobId);
  }

  private jobActivity(tabId: string, jobId: string, totalBytes: number): void {
    const id = jobEntryId(jobId);
    if (!this.entry(id)) return;
    this.buffers.ensure(id).totalBytes = totalBytes;
    this.jobs.pump(tabId, id, jobId);
  }

  private writeJob(id: string, text: string): void {
    let filter = this.jobFilters.get(id);
    if (!filter) this.jobFilters.set(id, (filter = OutputFilter.forJob()));
    const out = filter.take(text);
    const rest = this.entry(id)?.status !== "running" ? filter.flush().text : "";
    this.buffers.append(id, out.text + rest);
  }

  // ---- entry lists ----

  private put(entry: TerminalEntry): void {
    const list = this.entries(entry.tabId);
    const others = list.peek().filter((e) => e.id !== entry.id);
    list.value = [...others, entry].sort(byStart);
  }

  private patch(id: string, change: Partial<TerminalEntry>): void {
    const e = this.entry(id);
    if (!e) return;
    const list = this.entries(e.tabId);
    list.value = list.peek().map((x) => (x.id === id ? { ...x, ...change } : x));
  }
}
