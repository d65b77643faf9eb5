// The conversation tabs and their engines: opening, starting and waking an
// engine, requests that wait for it, the idle sweep that releases engines and
// rows, and read-only following of sessions another program writes.

import { call, type SessionTail } from "../platform/commands";
import { errorText, IpcChannel } from "../platform/bridge";
import { AgentClient, RpcError } from "../rpc/client";
import type { AgentMessage, Frame, ParamsOf, ReplyOf, RequestType } from "../rpc/messages";
import type { DialogAnswer } from "../rpc/dialogs";
import { FrameBatcher, type BatchScheduler } from "../conversation/batch";
import { finishRows, stepFrames, answerQuestion } from "../conversation/step";
import { replayHistory } from "../conversation/history";
import { addErrorNotice } from "../conversation/errors";
import type { TabState } from "../conversation/types";
import { uiLog, type UiLogger } from "../log/logger";
import type { AppStore } from "../state/store";
import { dirName, newTab, samePath, type Area, type ConversationTab, type TabModel } from "../state/tab";
import type { ControlEngine } from "./control";
import type { EnginePool } from "./pool";
import { ENGINE_TEXTS as T } from "./texts";

export const SWEEP_INTERVAL_MS = 5000;
export const IDLE_RELEASE_MS = 30_000;
export const KEEP_RECENT = 3;
export const LONG_RETRY_MS = 60_000;
export const FOLLOW_INTERVAL_MS = 3000;

export type ReleaseAction = "engine" | "rows" | "both";

export interface SweepInput {
  active: boolean;
  idleMs: number;
  busy: boolean;
  /** Among the KEEP_RECENT most recently activated tabs. */
  recent: boolean;
  hasRows: boolean;
  hasSessionFile: boolean;
  hasEngine: boolean;
}

/** What the sweep releases of one tab. */
export function sweepDecision(t: SweepInput): ReleaseAction | undefined {
  if (t.active || t.idleMs < IDLE_RELEASE_MS || t.busy) return undefined;
  const old = !t.recent && t.hasRows && t.hasSessionFile;
  if (t.hasEngine) return old ? "both" : "engine";
  return old ? "rows" : undefined;
}

/** The start ended because another program holds the session. */
export class HeldSessionError extends Error {
  constructor() {
    super(T.readOnly(T.terminalCopy));
    this.name = "HeldSessionError";
  }
}

export interface OpenOptions {
  sessionFile?: string;
  area?: Area;
  cwd?: string;
  title?: string;
}

interface Follow {
  file: string;
  offset: number;
  messages: AgentMessage[];
  timer: ReturnType<typeof setInterval> | undefined;
  watchId: Promise<string | undefined> | undefined;
  busy: boolean;
  /** The whole history was read once. */
  primed: boolean;
}

interface StartEntry {
  promise: Promise<AgentClient>;
  closed: boolean;
  /** Fails the waiting requests at once when the tab closes. */
  abort(err: Error): void;
}

interface RetryWait {
  delayMs: number;
  aborted: boolean;
}

const BUSY_SUBAGENT = new Set(["pending", "started", "running"]);

const asTabState = (t: ConversationTab) => t as unknown as TabState;
const fromTabState = (t: TabState) => t as unknown as ConversationTab;

export interface ConversationDeps {
  store: AppStore;
  pool: EnginePool;
  control: ControlEngine;
  log?: UiLogger;
  now?: () => number;
  newId?: () => string;
  scheduler?: BatchScheduler;
}

export class Conversations {
  private readonly store: AppStore;
  private readonly pool: EnginePool;
  private readonly control: ControlEngine;
  private readonly log: UiLogger;
  private readonly now: () => number;
  private readonly newId: () => string;
  private readonly batcher: FrameBatcher<string>;

  private readonly engines = new Map<string, AgentClient>();
  private readonly starting = new Map<string, StartEntry>();
  private readonly unsubscribe = new Map<string, () => void>();
  private readonly usedAt = new Map<string, number>();
  private recentIds: string[] = [];
  private readonly follows = new Map<string, Follow>();
  private readonly retries = new Map<string, RetryWait>();
  private readonly busyChecks: ((tabId: string) => boolean)[] = [];
  private readonly releaseHooks: ((tabId: string, action: ReleaseAction) => void)[] = [];
  private sweepTimer: ReturnType<typeof setInterval> | undefined;

  constructor(deps: ConversationDeps) {
    this.store = deps.store;
    this.pool = deps.pool;
    this.control = deps.control;
    this.log = deps.log ?? uiLog;
    this.now = deps.now ?? (() => Date.now());
    this.newId = deps.newId ?? (() => crypto.randomUUID());
    this.batcher = new FrameBatcher<string>((id, frames) => this.applyFrames(id, frames), deps.scheduler);
  }

  // ---- queries the views use ----

  /** The engine attached to a tab, if any. */
  engineOf(tabId: string): AgentClient | undefined {
    const e = this.engines.get(tabId);
    return e && !e.exited ? e : undefined;
  }

  /** Tabs in order of most recent activation. */
  recent(): readonly string[] {
    return this.recentIds;
  }

  /** Other parts (side questions, terminals) add what keeps a tab busy. */
  addBusyCheck(check: (tabId: string) => boolean): () => void {
    this.busyChecks.push(check);
    return () => this.busyChecks.splice(this.busyChecks.indexOf(check) >>> 0, 1);
  }

  /** Called when the sweep or a restart releases a tab (job terminals, token meter). */
  onRelease(hook: (tabId: string, action: ReleaseAction) => void): () => void {
    this.releaseHooks.push(hook);
    return () => this.releaseHooks.splice(this.releaseHooks.indexOf(hook) >>> 0, 1);
  }

  isBusy(tabId: string): boolean {
    const t = this.store.tab(tabId)?.state.peek();
    if (!t) return false;
    if (t.status === "running" || t.status === "starting") return true;
    if (t.pending.length > 0 || t.sendPending) return true;
    if (t.queue.steering.length > 0 || t.queue.followUp.length > 0) return true;
    if (this.starting.has(tabId)) return true;
    if (Object.values(t.subagents).some((s) => BUSY_SUBAGENT.has(s.status))) return true;
    return this.busyChecks.some((c) => c(tabId));
  }

  // ---- opening, activating, closing ----

  private homeFolder(): string {
    return this.store.paths.peek()?.home ?? this.pool.home ?? "";
  }

  /** Opens a conversation (or activates the tab that shows the session). */
  open(opts: OpenOptions = {}): TabModel {
    const store = this.store;
    if (opts.sessionFile) {
      const shown = store.tabs.peek().find((t) => t.state.peek().sessionFile === opts.sessionFile);
      if (shown) {
        this.activate(shown.id);
        return shown;
      }
    }
    const chatRoot = store.chatRoot.peek();
    const listed = opts.sessionFile ? store.sessions.peek().find((s) => s.path === opts.sessionFile) : undefined;
    let area: Area;
    if (opts.area) area = opts.area;
    else if (opts.sessionFile) {
      const isChat =
        store.chatSessions.peek().includes(opts.sessionFile) || (listed !== undefined && chatRoot !== undefined && samePath(listed.cwd, chatRoot));
      area = isChat ? "chat" : "code";
    } else area = store.area.peek();
    const cwd =
      listed?.cwd ??
      (area === "chat" && !opts.sessionFile ? chatRoot : undefined) ??
      opts.cwd ??
      (area === "code" ? store.prefs.peek().defaultCwd : undefined) ??
      (area === "chat" ? chatRoot : undefined) ??
      this.homeFolder();
    const init: Parameters<typeof newTab>[0] = { id: this.newId(), area, cwd };
    if (opts.sessionFile) init.sessionFile = opts.sessionFile;
    if (opts.title) init.title = opts.title;
    const tab = newTab(init);
    store.tabs.value = [...store.tabs.peek(), tab];
    this.startSweep();
    this.activate(tab.id);
    if (!opts.sessionFile) {
      store.updateTab(tab.id, (t) => ({ ...t, status: "starting" }));
      this.wake(tab.id).catch(() => {});
    }
    return tab;
  }

  /** Makes a tab the active one (switching area when needed). */
  activate(tabId: string): void {
    const store = this.store;
    const tab = store.tab(tabId);
    if (!tab) return;
    const prev = store.activeId.peek();
    const area = tab.state.peek().area;
    store.batch(() => {
      if (prev && prev !== tabId) {
        this.touch(prev);
        const prevTab = store.tab(prev)?.state.peek();
        if (prevTab && prevTab.area !== area) store.lastTabs.value = { ...store.lastTabs.peek(), [prevTab.area]: prev };
      }
      store.activeId.value = tabId;
      store.area.value = area;
    });
    this.touch(tabId);
    this.recentIds = [tabId, ...this.recentIds.filter((id) => id !== tabId && store.tab(id))];
    this.updateFollows();
    this.loadHistoryIfShown(tabId);
  }

  /** Switches the area and shows its remembered tab, else its first one. */
  setArea(area: Area): void {
    const store = this.store;
    if (store.area.peek() === area) return;
    const remembered = store.lastTabs.peek()[area];
    const target = (remembered && store.tab(remembered)) || store.tabs.peek().find((t) => t.state.peek().area === area);
    if (target) {
      this.activate(target.id);
      return;
    }
    const prev = store.activeId.peek();
    store.batch(() => {
      if (prev) store.lastTabs.value = { ...store.lastTabs.peek(), [store.area.peek()]: prev };
      store.area.value = area;
      store.activeId.value = null;
    });
  }

  close(tabId: string): void {
    const store = this.store;
    const tab = store.tab(tabId);
    if (!tab) return;
    const start = this.starting.get(tabId);
    if (start) {
      start.closed = true;
      start.abort(new RpcError(T.closedBeforeReady));
    }
    this.stopFollow(tabId);
    this.batcher.flush(tabId);
    const engine = this.engines.get(tabId);
    this.detach(tabId);
    if (engine) this.kill(engine, tabId);
    const area = tab.state.peek().area;
    const tabs = store.tabs.peek();
    const index = tabs.indexOf(tab);
    const rest = tabs.filter((t) => t !== tab);
    this.usedAt.delete(tabId);
    this.retries.delete(tabId);
    this.recentIds = this.recentIds.filter((id) => id !== tabId);
    store.batch(() => {
      store.tabs.value = rest;
      const last = store.lastTabs.peek();
      if (Object.values(last).includes(tabId)) {
        store.lastTabs.value = Object.fromEntries(Object.entries(last).filter(([, v]) => v !== tabId));
      }
      if (store.activeId.peek() === tabId) {
        const sameArea = rest.filter((t) => t.state.peek().area === area);
        const next = sameArea.find((t) => tabs.indexOf(t) > index) ?? sameArea[sameArea.length - 1];
        store.activeId.value = null;
        if (next) this.activate(next.id);
      }
    });
  }

  private touch(tabId: string): void {
    this.usedAt.set(tabId, this.now());
  }

  // ---- history ----

  private loadHistoryIfShown(tabId: string): void {
    const t = this.store.tab(tabId)?.state.peek();
    if (!t || this.store.activeId.peek() !== tabId) return;
    if (t.sessionFile && t.items.length === 0 && !t.historyLoading && !this.engines.has(tabId) && !this.starting.has(tabId) && !this.follows.has(tabId)) {
      void this.readHistory(tabId);
    }
  }

  /** Reads a tab's rows from its session file; resolves whether it worked. */
  private async readHistory(tabId: string): Promise<boolean> {
    const file = this.store.tab(tabId)?.state.peek().sessionFile;
    if (!file) return false;
    this.store.updateTab(tabId, (t) => ({ ...t, historyLoading: true }));
    const stop = this.log.time("conv", "conv.history", { tab: tabId });
    try {
      const tr = await call("session_transcript", { path: file });
      const settled = !this.store.tab(tabId)?.state.peek().external;
      const replay = replayHistory(tr.messages as AgentMessage[], { settled, sessionFile: file });
      this.store.updateTab(tabId, (t) => {
        if (t.sessionFile !== file) return { ...t, historyLoading: false };
        const next: ConversationTab = { ...t, items: replay.rows, subagents: { ...replay.subagents, ...t.subagents }, historyLoading: false };
        if (tr.thinkingLevel !== undefined && next.thinkingLevel === undefined) next.thinkingLevel = tr.thinkingLevel;
        return next;
      });
      stop({ messages: tr.messages.length });
      return true;
    } catch (err) {
      this.log.error("conv", "conv.history.failed", err, { tab: tabId });
      this.store.updateTab(tabId, (t) => ({ ...t, historyLoading: false }));
      return false;
    }
  }

  // ---- engines ----

  /** Starts a tab's engine when it has none; resolves with it once ready. */
  wake(tabId: string): Promise<AgentClient> {
    const t = this.store.tab(tabId)?.state.peek();
    if (!t) return Promise.reject(new RpcError(T.closed));
    if (t.readOnly) return Promise.reject(new HeldSessionError());
    this.touch(tabId);
    const engine = this.engineOf(tabId);
    if (engine) return Promise.resolve(engine);
    const running = this.starting.get(tabId);
    if (running) return running.promise;
    let abort: (err: Error) => void = () => {};
    const aborted = new Promise<never>((_, reject) => {
      abort = reject;
    });
    const entry: StartEntry = { promise: undefined as unknown as Promise<AgentClient>, closed: false, abort: (err) => abort(err) };
    entry.promise = Promise.race([this.startEngine(tabId, entry), aborted]).finally(() => {
      if (this.starting.get(tabId) === entry) this.starting.delete(tabId);
    });
    this.starting.set(tabId, entry);
    return entry.promise;
  }

  private async startEngine(tabId: string, entry: { closed: boolean }): Promise<AgentClient> {
    const store = this.store;
    this.stopFollow(tabId);
    store.updateTab(tabId, (t) => (t.dormant && t.status !== "exited" && t.status !== "error" ? t : { ...t, status: "starting" }));
    const tab0 = store.tab(tabId)!.state.peek();
    const historyRead = tab0.sessionFile && tab0.items.length === 0 ? this.readHistory(tabId) : Promise.resolve(true);
    const engineP =
      tab0.area === "chat" ? this.pool.start(tab0.cwd, { area: "chat", images: store.imagesEnabled.peek() }) : this.pool.take(tab0.cwd);
    // Awaited below, after the file check; a failure meanwhile is not lost.
    engineP.catch(() => {});
    let rpc: AgentClient | undefined;
    try {
      let file = tab0.sessionFile;
      if (file && !(await this.sessionFileExists(file))) {
        store.updateTab(tabId, (t) => {
          const next = { ...t };
          delete next.sessionFile;
          return next;
        });
        file = undefined;
      }
      const engine = await engineP;
      rpc = engine.rpc;
      if (entry.closed || !store.tab(tabId)) {
        this.kill(rpc, tabId);
        throw new RpcError(T.closedBeforeReady);
      }
      if (rpc.exited) throw new RpcError(rpc.exitMessage());
      const attached = rpc;
      this.engines.set(tabId, attached);
      const offExit = attached.onExit(() => this.engineExited(tabId, attached));
      if (!file && !samePath(engine.cwd, tab0.cwd)) {
        const out = await attached.slash(`/move ${tab0.cwd}`);
        if (!out.split("\n").some((l) => l.startsWith("Moved to "))) throw new RpcError(out.trim() || T.moveFailed(tab0.cwd));
      }
      const offFrame = attached.onFrame((f) => {
        if (this.engines.get(tabId) === attached) this.receiveFrame(tabId, f);
      });
      this.unsubscribe.set(tabId, () => {
        offExit();
        offFrame();
      });
      if (file) {
        let held: string[] = [];
        try {
          held = (await attached.request("get_session_lease", { sessionFiles: [file] })).held ?? [];
        } catch {
          // An agent that cannot tell counts as not held.
        }
        if (held.some((p) => samePath(p, file))) throw new HeldSessionError();
        const reply = await attached.request("switch_session", { sessionPath: file });
        if (reply?.cancelled) throw new RpcError(T.openRefused);
      }
      if (entry.closed) throw new RpcError(T.closedBeforeReady);
      attached.request("mcp_connect").catch(() => {});
      store.updateTab(tabId, (t) => ({ ...t, dormant: false, status: t.status === "starting" || t.status === "exited" || t.status === "error" ? "idle" : t.status }));
      void this.afterReady(tabId, attached, file !== undefined, historyRead);
      return attached;
    } catch (err) {
      this.startFailed(tabId, rpc, err);
      throw err;
    }
  }

  private rememberChatSession(file: string): void {
    const list = this.store.chatSessions.peek();
    if (!list.includes(file)) this.store.chatSessions.value = [...list, file];
  }

  private async sessionFileExists(file: string): Promise<boolean> {
    try {
      const entries = await call("fs_list", { dir: dirName(file), showHidden: true, showIgnored: true });
      return entries.some((e) => e.path === file || samePath(e.path, file));
    } catch {
      return false;
    }
  }

  private async afterReady(tabId: string, rpc: AgentClient, resumed: boolean, historyRead: Promise<boolean>): Promise<void> {
    const alive = () => this.engines.get(tabId) === rpc;
    try {
      const { jobs } = await rpc.request("jobs_list");
      if (alive() && Array.isArray(jobs)) this.store.updateTab(tabId, (t) => ({ ...t, jobs }));
    } catch {
      // Jobs show up again through job_update frames.
    }
    try {
      const s = await rpc.request("get_state");
      if (alive()) {
        this.store.updateTab(tabId, (t) => {
          const next = { ...t };
          if (s.model) next.model = s.model;
          if (s.thinkingLevel) next.thinkingLevel = s.thinkingLevel;
          if (!next.sessionFile && typeof s.sessionFile === "string" && s.sessionFile) {
            next.sessionFile = s.sessionFile;
            if (t.area === "chat") this.rememberChatSession(s.sessionFile);
          }
          if (s.isStreaming) next.status = "running";
          return next;
        });
      }
    } catch (err) {
      this.log.warn("conv", "conv.getState.failed", { tab: tabId, error: errorText(err) });
    }
    if (resumed && !(await historyRead) && alive()) {
      try {
        const reply = await rpc.request("get_messages");
        const messages = Array.isArray(reply) ? reply : reply.messages;
        const replay = replayHistory(messages, { settled: true, sessionFile: this.store.tab(tabId)?.state.peek().sessionFile });
        if (alive()) this.store.updateTab(tabId, (t) => ({ ...t, items: replay.rows, subagents: { ...replay.subagents, ...t.subagents } }));
      } catch (err) {
        this.log.error("conv", "conv.history.failed", err, { tab: tabId });
      }
    }
  }

  private startFailed(tabId: string, rpc: AgentClient | undefined, err: unknown): void {
    if (rpc) {
      if (this.engines.get(tabId) === rpc) this.detach(tabId);
      if (!rpc.exited) this.kill(rpc, tabId);
    }
    const tab = this.store.tab(tabId)?.state.peek();
    if (!tab) return;
    // An exit during the start was already shown by the exit handler.
    if (rpc?.exited && tab.status === "exited") return;
    if (err instanceof HeldSessionError) {
      this.store.updateTab(tabId, (t) => ({
        ...t,
        readOnly: true,
        dormant: true,
        status: "idle",
        external: { held: true, turnOpen: t.external?.turnOpen ?? false, where: "terminal", ...(t.external?.lastWriteAt === undefined ? {} : { lastWriteAt: t.external.lastWriteAt }) },
      }));
      this.log.info("conv", "conv.open.held", { tab: tabId });
      this.updateFollows();
      return;
    }
    const message = errorText(err);
    this.store.updateTab(tabId, (t) => ({
      ...fromTabState(addErrorNotice(asTabState({ ...t, dormant: true }), message, undefined, this.now(), false)),
      status: "error",
    }));
    this.log.warn("conv", "conv.open.failed", { tab: tabId, error: message });
  }

  private engineExited(tabId: string, rpc: AgentClient): void {
    if (this.engines.get(tabId) !== rpc) return;
    this.batcher.flush(tabId);
    this.detach(tabId);
    const message = rpc.exitMessage();
    this.store.updateTab(tabId, (t) => ({
      ...fromTabState(addErrorNotice(asTabState({ ...t, pending: [], dormant: true }), message, undefined, this.now(), false)),
      status: "exited",
    }));
  }

  private detach(tabId: string): void {
    this.unsubscribe.get(tabId)?.();
    this.unsubscribe.delete(tabId);
    this.engines.delete(tabId);
    this.retries.delete(tabId);
  }

  private kill(rpc: AgentClient, tabId: string): void {
    rpc.kill().catch((err: unknown) => this.log.warn("engine", "engine.kill.failed", { tab: tabId, proc: rpc.procId, error: errorText(err) }));
  }

  // ---- frames ----

  private receiveFrame(tabId: string, frame: Frame): void {
    if (frame.type === "auto_retry_start") {
      this.retries.set(tabId, { delayMs: typeof frame.delayMs === "number" ? frame.delayMs : 0, aborted: false });
    } else if (frame.type === "auto_retry_end" || frame.type === "agent_end" || frame.type === "session_settled") {
      this.retries.delete(tabId);
    }
    this.batcher.push(tabId, frame);
  }

  private applyFrames(tabId: string, frames: Frame[]): void {
    const now = this.now();
    this.store.updateTab(tabId, (t) => {
      const next = fromTabState(stepFrames(asTabState(t), frames, now));
      // The frame step knows idle and running; the tab's own states stay.
      if ((t.status === "exited" || t.status === "error" || t.status === "starting") && next.status === "idle") next.status = t.status;
      return next;
    });
  }

  /** The page's visibility changed: collected frames are applied when it shows. */
  visibilityChanged(): void {
    this.batcher.visibilityChanged();
  }

  // ---- using a tab ----

  /** Sends a request to a tab's engine, starting it first when needed. */
  request<K extends RequestType>(tabId: string, type: K, params?: ParamsOf<K>): Promise<ReplyOf<K>>;
  request(tabId: string, type: string, params?: Record<string, unknown>): Promise<unknown>;
  async request(tabId: string, type: string, params?: Record<string, unknown>): Promise<unknown> {
    const rpc = await this.wake(tabId);
    if (rpc.exited) throw new RpcError(T.notConnected);
    this.touch(tabId);
    return rpc.request(type, params ?? {});
  }

  /** Sends a prompt: marks the send pending, names a new conversation by it. */
  async send(tabId: string, message: string, images?: ParamsOf<"prompt">["images"]): Promise<void> {
    const t = this.store.tab(tabId)?.state.peek();
    if (!t) throw new RpcError(T.closed);
    if (t.readOnly) throw new HeldSessionError();
    this.store.updateTab(tabId, (s) => {
      const next: ConversationTab = { ...s, sendPending: true };
      if (s.titlePending && message.trim()) {
        next.title = firstLine(message);
        next.titlePending = false;
      }
      return next;
    });
    try {
      await this.request(tabId, "prompt", images?.length ? { message, images } : { message });
    } catch (err) {
      this.log.error("conv", "conv.send.failed", err, { tab: tabId });
      this.store.updateTab(tabId, (s) => {
        const next = fromTabState(addErrorNotice(asTabState({ ...s, sendPending: false }), errorText(err), undefined, this.now(), true));
        next.status = s.status;
        return next;
      });
      throw err;
    }
  }

  /** Answers an open question of the tab (the answer itself is never logged). */
  answer(tabId: string, questionId: string, answer: DialogAnswer): void {
    const engine = this.engineOf(tabId);
    this.touch(tabId);
    this.store.updateTab(tabId, (t) => {
      const next = fromTabState(answerQuestion(asTabState(t), questionId, answer, engine, this.now()));
      next.status = t.status;
      return next;
    });
  }

  // ---- release and the sweep ----

  /** Detaches the engine and/or drops the rows of a tab. */
  release(tabId: string, action: ReleaseAction): void {
    if (!this.store.tab(tabId)) return;
    this.batcher.flush(tabId);
    if (action === "engine" || action === "both") {
      const rpc = this.engines.get(tabId);
      this.detach(tabId);
      this.store.updateTab(tabId, (t) => {
        const next: ConversationTab = { ...t, dormant: true, status: "idle", pending: [], statusLine: {}, jobs: [] };
        delete next.tokenRate;
        return next;
      });
      if (rpc) this.kill(rpc, tabId);
    }
    if (action === "rows" || action === "both") {
      this.stopFollow(tabId);
      this.store.updateTab(tabId, (t) => ({ ...t, items: [], subagents: {}, subagentStreams: {} }));
    }
    for (const h of [...this.releaseHooks]) h(tabId, action);
    this.log.info("engine", "engine.released", { tab: tabId, action });
  }

  startSweep(): void {
    this.sweepTimer ??= setInterval(() => this.sweep(), SWEEP_INTERVAL_MS);
  }

  stopSweep(): void {
    if (this.sweepTimer !== undefined) clearInterval(this.sweepTimer);
    this.sweepTimer = undefined;
  }

  /** One round of the idle sweep. */
  sweep(): void {
    const store = this.store;
    const activeId = store.activeId.peek();
    const now = this.now();
    const top = new Set(this.recentIds.filter((id) => store.tab(id)).slice(0, KEEP_RECENT));
    for (const tab of store.tabs.peek()) {
      const id = tab.id;
      const t = tab.state.peek();
      const retry = this.retries.get(id);
      const rpc = this.engineOf(id);
      if (id !== activeId && retry && !retry.aborted && retry.delayMs > LONG_RETRY_MS && rpc) {
        retry.aborted = true;
        rpc.request("abort_retry").then(
          () => this.log.info("engine", "engine.retry.aborted", { tab: id }),
          (err: unknown) => this.log.warn("engine", "engine.retry.abort.failed", { tab: id, error: errorText(err) }),
        );
      }
      const action = sweepDecision({
        active: id === activeId,
        idleMs: now - (this.usedAt.get(id) ?? 0),
        busy: this.isBusy(id),
        recent: top.has(id),
        hasRows: t.items.length > 0,
        hasSessionFile: t.sessionFile !== undefined,
        hasEngine: this.engines.has(id),
      });
      if (action) this.release(id, action);
    }
    this.updateFollows();
  }

  /** After the setup wizard: every engine that is not busy goes. */
  releaseIdleEngines(): void {
    for (const tab of this.store.tabs.peek()) {
      if (this.engines.has(tab.id) && !this.isBusy(tab.id)) this.release(tab.id, "engine");
    }
  }

  // ---- read-only following ----

  private shouldFollow(tabId: string): boolean {
    const t = this.store.tab(tabId)?.state.peek();
    if (!t?.sessionFile || this.engines.has(tabId) || this.starting.has(tabId) || t.historyLoading) return false;
    const listed = this.store.sessions.peek().find((s) => s.path === t.sessionFile);
    const outside = t.readOnly || (listed !== undefined && listed.source !== "app");
    if (!outside) return false;
    return this.store.activeId.peek() === tabId || this.recentIds.slice(0, KEEP_RECENT).includes(tabId);
  }

  /** Starts and stops following as tabs become shown, recent or attached. */
  updateFollows(): void {
    for (const tab of this.store.tabs.peek()) {
      const want = this.shouldFollow(tab.id);
      if (want && !this.follows.has(tab.id)) this.startFollow(tab.id);
      else if (!want && this.follows.has(tab.id)) this.stopFollow(tab.id);
    }
  }

  private startFollow(tabId: string): void {
    const file = this.store.tab(tabId)?.state.peek().sessionFile;
    if (!file) return;
    const f: Follow = { file, offset: 0, messages: [], timer: undefined, watchId: undefined, busy: false, primed: false };
    this.follows.set(tabId, f);
    this.store.updateTab(tabId, (t) => ({ ...t, external: t.external ?? { held: t.readOnly, turnOpen: false, where: "terminal" } }));
    this.log.info("conv", "conv.follow.start", { tab: tabId });
    void this.followRound([tabId]);
    f.timer = setInterval(() => void this.followRound([tabId]), FOLLOW_INTERVAL_MS);
    f.watchId = (async () => {
      try {
        const channel = new IpcChannel<{ kind: string; paths: string[] }>((batch) => {
          if (batch.paths.some((p) => p === file) && this.follows.get(tabId) === f) void this.followRound([tabId]);
        });
        const { watchId } = await call("fs_watch", { root: dirName(file), recursive: false, onEvent: channel });
        if (this.follows.get(tabId) !== f) {
          call("fs_unwatch", { watchId }).catch(() => {});
          return undefined;
        }
        return watchId;
      } catch (err) {
        this.log.warn("conv", "conv.follow.start.failed", { tab: tabId, error: errorText(err) });
        return undefined;
      }
    })();
  }

  private stopFollow(tabId: string): void {
    const f = this.follows.get(tabId);
    if (!f) return;
    this.follows.delete(tabId);
    if (f.timer !== undefined) clearInterval(f.timer);
    void f.watchId?.then((id) => {
      if (id) call("fs_unwatch", { watchId: id }).catch(() => {});
    });
  }

  /** Reads new entries of the followed files, then asks who holds them. */
  private async followRound(tabIds: string[]): Promise<void> {
    const read: string[] = [];
    for (const tabId of tabIds) {
      const f = this.follows.get(tabId);
      if (!f || f.busy) continue;
      f.busy = true;
      try {
        const tail: SessionTail = f.primed
          ? await call("session_tail", { path: f.file, offset: f.offset })
          : { ...(await call("session_transcript", { path: f.file })), reset: true };
        if (this.follows.get(tabId) !== f) continue;
        read.push(tabId);
        const grew = tail.reset || tail.messages.length > 0;
        f.primed = true;
        f.messages = tail.reset ? (tail.messages as AgentMessage[]) : [...f.messages, ...(tail.messages as AgentMessage[])];
        f.offset = tail.offset;
        if (grew || f.offset === 0) {
          const replay = replayHistory(f.messages, { settled: false, sessionFile: f.file });
          const now = this.now();
          this.store.updateTab(tabId, (t) => ({
            ...t,
            items: replay.rows,
            subagents: replay.subagents,
            external: { ...(t.external ?? { held: t.readOnly, where: "terminal" }), turnOpen: replay.turnOpen ?? false, ...(grew ? { lastWriteAt: now } : {}) },
          }));
        }
      } catch (err) {
        this.log.warn("conv", "conv.follow.read.failed", { tab: tabId, error: errorText(err) });
      } finally {
        f.busy = false;
      }
    }
    if (read.length) await this.checkLeases();
  }

  private async checkLeases(): Promise<void> {
    const byFile = new Map<string, string>();
    for (const [tabId, f] of this.follows) byFile.set(f.file, tabId);
    if (byFile.size === 0) return;
    let reply: { held: string[]; unknown?: string[] };
    try {
      reply = await this.control.request("get_session_lease", { sessionFiles: [...byFile.keys()] });
    } catch {
      return;
    }
    const held = reply.held ?? [];
    const unknown = reply.unknown ?? [];
    for (const [file, tabId] of byFile) {
      if (unknown.some((p) => samePath(p, file))) continue;
      const isHeld = held.some((p) => samePath(p, file));
      const now = this.now();
      this.store.updateTab(tabId, (t) => {
        const external = { ...(t.external ?? { turnOpen: false, where: "terminal" as const }), held: isHeld };
        if (isHeld) return { ...t, external, readOnly: true };
        if (!t.readOnly) return { ...t, external };
        // No longer held: the calls it left open will not finish here.
        return { ...t, external: { ...external, turnOpen: false }, readOnly: false, items: finishRows(t.items, now) };
      });
    }
  }

  /** "Continuar numa cópia no app": copies the session into the app's own and opens the copy. */
  async continueInAppCopy(tabId: string): Promise<void> {
    const file = this.store.tab(tabId)?.state.peek().sessionFile;
    if (!file) return;
    let copy: string;
    try {
      copy = (await call("session_copy_to_app", { path: file })).path;
    } catch (err) {
      this.log.error("conv", "conv.copy.failed", err, { tab: tabId });
      throw err;
    }
    this.stopFollow(tabId);
    this.store.updateTab(tabId, (t) => {
      const next: ConversationTab = { ...t, sessionFile: copy, readOnly: false, items: [], subagents: {}, subagentStreams: {}, status: "idle" };
      delete next.external;
      return next;
    });
    this.log.info("conv", "conv.copy.toApp", { tab: tabId });
    if (this.store.activeId.peek() === tabId) await this.readHistory(tabId);
  }

  /** Ends every tab's engine and stops the timers (page teardown, tests). */
  dispose(): void {
    this.stopSweep();
    for (const id of [...this.follows.keys()]) this.stopFollow(id);
    for (const [id, rpc] of [...this.engines]) {
      this.detach(id);
      this.kill(rpc, id);
    }
  }
}

function firstLine(text: string): string {
  const line = text.trim().split("\n")[0]!.replace(/\s+/g, " ").trim();
  return line.length > 60 ? `${line.slice(0, 59).trimEnd()}…` : line;
}
