// The engines attached to conversation tabs: waking a tab (one start at a
// time, taken from the pool, moved to the tab's folder, switched to its
// session), what follows a start or its failure, an engine's exit, and
// detaching and ending an engine.

import { call } from "../platform/commands";
import { errorText } from "../platform/bridge";
import { EngineClient, RpcError } from "../rpc/client";
import { replayHistory } from "../conversation/history";
import { addErrorNotice } from "../conversation/errors";
import type { UiLogger } from "../log/logger";
import type { AppStore } from "../state/store";
import { dirName, hasDefaultTitle, samePath } from "../state/tab";
import type { TabActivity } from "./activity";
import type { FrameIntake } from "./frames";
import type { HistoryReader } from "./history";
import type { EnginePool } from "./pool";
import { asTabState, fromTabState } from "./tab-state";
import { rememberChatSession } from "./session-stats";
import { ENGINE_TEXTS as T } from "./texts";

/** The text a failed start shows: a missing agent program says what to do. */
export function startErrorText(err: unknown): string {
  const text = errorText(err);
  return text.startsWith("brel não encontrado") ? T.agentMissing : text;
}

/** The start ended because another program holds the session. */
export class HeldSessionError extends Error {
  constructor() {
    super(T.readOnly(T.terminalCopy));
    this.name = "HeldSessionError";
  }
}

interface StartEntry {
  promise: Promise<EngineClient>;
  closed: boolean;
  /** Fails the waiting requests at once when the tab closes. */
  abort(err: Error): void;
}

export interface TabEnginesDeps {
  store: AppStore;
  pool: EnginePool;
  log: UiLogger;
  now: () => number;
  activity: TabActivity;
  frames: FrameIntake;
  history: HistoryReader;
  /** Following stops when an engine takes over and is reconsidered when a start finds the session held. */
  following: { stop(tabId: string): void; update(): void };
  /** Told once a tab's engine is ready and has said its state. */
  ready?: (tabId: string) => void;
}

export class TabEngines {
  private readonly engines = new Map<string, EngineClient>();
  private readonly starting = new Map<string, StartEntry>();
  private readonly unsubscribe = new Map<string, () => void>();

  constructor(private readonly deps: TabEnginesDeps) {}

  /** The engine attached to a tab, if any. */
  engineOf(tabId: string): EngineClient | undefined {
    const e = this.engines.get(tabId);
    return e && !e.exited ? e : undefined;
  }

  /** The tab has an engine attached (even one that exited and is not yet detached). */
  has(tabId: string): boolean {
    return this.engines.has(tabId);
  }

  isStarting(tabId: string): boolean {
    return this.starting.has(tabId);
  }

  /** The tab has an engine or one is starting. */
  attached(tabId: string): boolean {
    return this.engines.has(tabId) || this.starting.has(tabId);
  }

  /** Starts a tab's engine when it has none; resolves with it once ready. */
  wake(tabId: string): Promise<EngineClient> {
    const t = this.deps.store.tab(tabId)?.state.peek();
    if (!t) return Promise.reject(new RpcError(T.closed));
    if (t.readOnly) return Promise.reject(new HeldSessionError());
    this.deps.activity.touch(tabId);
    const engine = this.engineOf(tabId);
    if (engine) return Promise.resolve(engine);
    const running = this.starting.get(tabId);
    if (running) return running.promise;
    let abort: (err: Error) => void = () => {};
    const aborted = new Promise<never>((_, reject) => {
      abort = reject;
    });
    const entry: StartEntry = { promise: undefined as unknown as Promise<EngineClient>, closed: false, abort: (err) => abort(err) };
    entry.promise = Promise.race([this.startEngine(tabId, entry), aborted]).finally(() => {
      if (this.starting.get(tabId) === entry) this.starting.delete(tabId);
    });
    this.starting.set(tabId, entry);
    return entry.promise;
  }

  /** The tab closes: a start under way ends, and its waiting requests fail now. */
  abortStart(tabId: string): void {
    const start = this.starting.get(tabId);
    if (start) {
      start.closed = true;
      start.abort(new RpcError(T.closedBeforeReady));
    }
  }

  private async startEngine(tabId: string, entry: { closed: boolean }): Promise<EngineClient> {
    const { store, pool, history, following } = this.deps;
    following.stop(tabId);
    store.updateTab(tabId, (t) => (t.dormant && t.status !== "exited" && t.status !== "error" ? t : { ...t, status: "starting" }));
    const tab0 = store.tab(tabId)!.state.peek();
    const historyRead = tab0.sessionFile && tab0.items.length === 0 ? history.read(tabId) : Promise.resolve(true);
    const engineP = tab0.area === "chat" ? pool.start(tab0.cwd, { area: "chat", images: store.imagesEnabled.peek() }) : pool.take(tab0.cwd);
    // Awaited below, after the file check; a failure meanwhile is not lost.
    engineP.catch(() => {});
    let rpc: EngineClient | undefined;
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
        if (this.engines.get(tabId) === attached) this.deps.frames.receive(tabId, f);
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

  private async sessionFileExists(file: string): Promise<boolean> {
    try {
      const entries = await call("fs_list", { dir: dirName(file), showHidden: true, showIgnored: true });
      return entries.some((e) => e.path === file || samePath(e.path, file));
    } catch {
      return false;
    }
  }

  private async afterReady(tabId: string, rpc: EngineClient, resumed: boolean, historyRead: Promise<boolean>): Promise<void> {
    const { store, log } = this.deps;
    const alive = () => this.engines.get(tabId) === rpc;
    try {
      const { jobs } = await rpc.request("jobs_list");
      if (alive() && Array.isArray(jobs)) store.updateTab(tabId, (t) => ({ ...t, jobs }));
    } catch {
      // Jobs show up again through job_update frames.
    }
    // A turn this interface started tells its state through its own frames;
    // a reply written mid-turn may arrive after the turn's end was applied.
    const busyNow = () => {
      const t = store.tab(tabId)?.state.peek();
      return t !== undefined && (t.sendPending || t.status === "running");
    };
    const busyAtAsk = busyNow();
    try {
      const s = await rpc.request("get_state");
      if (alive()) {
        store.updateTab(tabId, (t) => {
          const next = { ...t };
          if (s.model) next.model = s.model;
          if (s.thinkingLevel) next.thinkingLevel = s.thinkingLevel;
          // The agent's name of a resumed session replaces a placeholder title.
          if (typeof s.sessionName === "string" && s.sessionName.trim() && hasDefaultTitle(t)) {
            next.title = s.sessionName.trim();
            next.titlePending = false;
          }
          if (!next.sessionFile && typeof s.sessionFile === "string" && s.sessionFile) {
            next.sessionFile = s.sessionFile;
            if (t.area === "chat") rememberChatSession(store, s.sessionFile);
          }
          if (s.isStreaming && !busyAtAsk) next.status = "running";
          return next;
        });
      }
    } catch (err) {
      log.warn("conv", "conv.getState.failed", { tab: tabId, error: errorText(err) });
    }
    if (alive()) this.deps.ready?.(tabId);
    if (resumed && !(await historyRead) && alive()) {
      try {
        const reply = await rpc.request("get_messages");
        const messages = Array.isArray(reply) ? reply : reply.messages;
        const replay = replayHistory(messages, { settled: true, sessionFile: store.tab(tabId)?.state.peek().sessionFile });
        if (alive()) store.updateTab(tabId, (t) => ({ ...t, items: replay.rows, subagents: { ...replay.subagents, ...t.subagents } }));
      } catch (err) {
        log.error("conv", "conv.history.failed", err, { tab: tabId });
      }
    }
  }

  private startFailed(tabId: string, rpc: EngineClient | undefined, err: unknown): void {
    const { store, log } = this.deps;
    if (rpc) {
      if (this.engines.get(tabId) === rpc) this.detach(tabId);
      if (!rpc.exited) this.kill(rpc, tabId);
    }
    const tab = store.tab(tabId)?.state.peek();
    if (!tab) return;
    // An exit during the start was already shown by the exit handler.
    if (rpc?.exited && tab.status === "exited") return;
    if (err instanceof HeldSessionError) {
      store.updateTab(tabId, (t) => ({
        ...t,
        readOnly: true,
        dormant: true,
        status: "idle",
        external: { held: true, turnOpen: t.external?.turnOpen ?? false, where: "terminal", ...(t.external?.lastWriteAt === undefined ? {} : { lastWriteAt: t.external.lastWriteAt }) },
      }));
      log.info("conv", "conv.open.held", { tab: tabId });
      this.deps.following.update();
      return;
    }
    const message = startErrorText(err);
    // A start that fails again for the same reason says nothing new.
    if (tab.lastError === message) {
      store.updateTab(tabId, (t) => ({ ...t, dormant: true, status: "error" }));
      log.warn("conv", "conv.open.failed", { tab: tabId, error: message });
      return;
    }
    store.updateTab(tabId, (t) => ({
      ...fromTabState(addErrorNotice(asTabState({ ...t, dormant: true }), message, undefined, this.deps.now(), false)),
      status: "error",
    }));
    log.warn("conv", "conv.open.failed", { tab: tabId, error: message });
  }

  private engineExited(tabId: string, rpc: EngineClient): void {
    if (this.engines.get(tabId) !== rpc) return;
    this.deps.frames.flush(tabId);
    this.detach(tabId);
    const message = rpc.exitMessage();
    this.deps.store.updateTab(tabId, (t) => ({
      ...fromTabState(addErrorNotice(asTabState({ ...t, pending: [], dormant: true }), message, undefined, this.deps.now(), false)),
      status: "exited",
    }));
  }

  /** Detaches the tab's engine and hands it back (the caller ends it). */
  detach(tabId: string): EngineClient | undefined {
    const rpc = this.engines.get(tabId);
    this.unsubscribe.get(tabId)?.();
    this.unsubscribe.delete(tabId);
    this.engines.delete(tabId);
    this.deps.frames.forgetRetry(tabId);
    return rpc;
  }

  kill(rpc: EngineClient, tabId: string): void {
    rpc.kill().catch((err: unknown) => this.deps.log.warn("engine", "engine.kill.failed", { tab: tabId, proc: rpc.procId, error: errorText(err) }));
  }

  /** Detaches and ends every engine (page teardown, tests). */
  endAll(): void {
    for (const [id, rpc] of [...this.engines]) {
      this.detach(id);
      this.kill(rpc, id);
    }
  }
}
