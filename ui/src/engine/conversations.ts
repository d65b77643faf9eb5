// The conversation tabs: opening, activating and closing them, requests that
// wake a tab's engine, and releasing what an idle tab holds. The parts live
// beside it: lifecycle (engines), following (sessions another program
// writes), sweep (idle release), frames, history and activity.

import { call } from "../platform/commands";
import { errorText } from "../platform/errors";
import { openUrl as openInBrowser } from "../platform/opener";
import { type EngineClient, RpcError } from "../rpc/client";
import type { Frame, ImagePayload, ParamsOf, ReplyOf, RequestType } from "../rpc/messages";
import type { DialogAnswer } from "../rpc/dialogs";
import type { BatchScheduler } from "../conversation/batch";
import { answerQuestion, dialogUrl, notice as addNotice } from "../conversation/step";
import { markStop } from "../conversation/queue-return";
import { addErrorNotice } from "../conversation/errors";
import { uiLog, type UiLogger } from "../log/logger";
import type { AppStore } from "../state/store";
import { newTab, samePath, sessionLabel, titleFromMessage, type Area, type ConversationTab, type TabModel } from "../state/tab";
import { TabActivity } from "./activity";
import type { ControlEngine } from "./control";
import { SessionFollowing } from "./following";
import { FrameIntake, type FrameObserver } from "./frames";
import { HistoryReader } from "./history";
import { HeldSessionError, startErrorText, TabEngines } from "./lifecycle";
import type { EnginePool } from "./pool";
import { SideQuestions } from "./side-questions";
import { loadCommands, type MenuCommand } from "./slash-commands";
import { SubagentUpkeep } from "./subagent-records";
import { SessionStatsUpkeep } from "./session-stats";
import { SubagentTranscripts } from "./subagent-transcripts";
import { Sweeper, type ReleaseAction } from "./sweep";
import { ThinkingLevels } from "./thinking-levels";
import { asTabState, fromTabState } from "./tab-state";
import { ENGINE_TEXTS as T } from "./texts";

export interface OpenOptions {
  sessionFile?: string;
  area?: Area;
  cwd?: string;
  title?: string;
}

const BUSY_SUBAGENT = new Set(["pending", "started", "running"]);

export interface ConversationDeps {
  store: AppStore;
  pool: EnginePool;
  control: ControlEngine;
  log?: UiLogger;
  now?: () => number;
  newId?: () => string;
  scheduler?: BatchScheduler;
  /** Hands an address to the user's browser (the opener by default). */
  openUrl?: (url: string) => Promise<void>;
}

export class Conversations {
  private readonly store: AppStore;
  private readonly pool: EnginePool;
  private readonly log: UiLogger;
  private readonly now: () => number;
  private readonly newId: () => string;
  private readonly activity: TabActivity;
  private readonly frames: FrameIntake;
  private readonly history: HistoryReader;
  private readonly following: SessionFollowing;
  private readonly engines: TabEngines;
  private readonly sweeper: Sweeper;
  private readonly busyChecks: ((tabId: string) => boolean)[] = [];
  private readonly releaseHooks: ((tabId: string, action: ReleaseAction) => void)[] = [];
  private readonly control: ControlEngine;
  /** The side-question window of each tab. */
  readonly sideQuestions: SideQuestions;
  /** Sub-agents' own transcripts, read in steps. */
  readonly subagentTranscripts: SubagentTranscripts;
  private readonly subagentUpkeep: SubagentUpkeep;
  private readonly thinkingLevels: ThinkingLevels;

  constructor(deps: ConversationDeps) {
    const store = (this.store = deps.store);
    this.pool = deps.pool;
    this.control = deps.control;
    const log = (this.log = deps.log ?? uiLog);
    const now = (this.now = deps.now ?? (() => Date.now()));
    this.newId = deps.newId ?? (() => crypto.randomUUID());
    const activity = (this.activity = new TabActivity(now));
    const frames = (this.frames = new FrameIntake(store, now, deps.scheduler));
    const history = (this.history = new HistoryReader(store, log));
    const following = (this.following = new SessionFollowing({
      store,
      control: deps.control,
      log,
      now,
      attached: (tabId) => this.engines.attached(tabId),
      recent: () => activity.recent(),
    }));
    const thinkingLevels = (this.thinkingLevels = new ThinkingLevels(store, (tabId, type) => this.background(tabId, type), log));
    const engines = (this.engines = new TabEngines({
      store,
      pool: deps.pool,
      log,
      now,
      activity,
      frames,
      history,
      following,
      ready: (tabId) => void thinkingLevels.load(tabId),
    }));
    this.sweeper = new Sweeper({
      store,
      log,
      now,
      activity,
      frames,
      engines,
      isBusy: (tabId) => this.isBusy(tabId),
      release: (tabId, action) => this.release(tabId, action),
      afterRound: () => following.update(),
    });
    const sideQuestions = (this.sideQuestions = new SideQuestions((tabId, type, params) => this.request(tabId, type, params)));
    frames.listen((tabId, frame) => sideQuestions.receive(tabId, frame));
    this.addBusyCheck((tabId) => sideQuestions.waiting(tabId));
    this.subagentTranscripts = new SubagentTranscripts({ engineOf: (tabId) => this.engineOf(tabId) });
    const upkeep = (this.subagentUpkeep = new SubagentUpkeep(store, (tabId, type) => this.background(tabId, type), log, now));
    frames.listen((tabId, frame) => upkeep.receive(tabId, frame));
    const stats = new SessionStatsUpkeep(store, (tabId, type) => this.background(tabId, type), log);
    frames.listen((tabId, frame) => stats.receive(tabId, frame));
    frames.listen((tabId, frame) => thinkingLevels.receive(tabId, frame));
    const openUrl = deps.openUrl ?? openInBrowser;
    frames.listen((tabId, frame) => this.openAsked(tabId, frame, openUrl));
  }

  /** A request made in the background: a tab whose engine has gone is not started for it. */
  private background<K extends RequestType>(tabId: string, type: K): Promise<ReplyOf<K>> {
    const rpc = this.engineOf(tabId);
    if (!rpc || rpc.exited) return Promise.reject(new RpcError(T.notConnected));
    return rpc.request(type, {});
  }

  /**
   * An address the agent asks to show goes to the user's browser (the rows
   * note it with the frame); a refusal, such as an address outside what the
   * opener allows, is added below that note.
   */
  private openAsked(tabId: string, frame: Frame, openUrl: (url: string) => Promise<void>): void {
    const url = dialogUrl(frame);
    if (!url) return;
    openUrl(url).catch((err: unknown) => {
      const why = errorText(err);
      this.log.warn("conv", "conv.openUrl.failed", { tab: tabId, error: why });
      if (!this.store.tab(tabId)) return;
      this.frames.flush(tabId);
      this.store.updateTab(tabId, (t) => {
        const next = fromTabState(addNotice(asTabState(t), "warning", T.openUrlFailed(why), this.now()));
        next.status = t.status;
        return next;
      });
    });
  }

  // ---- queries the views use ----

  /** The engine attached to a tab, if any. */
  engineOf(tabId: string): EngineClient | undefined {
    return this.engines.engineOf(tabId);
  }

  /** Tabs in order of most recent activation. */
  recent(): readonly string[] {
    return this.activity.recent();
  }

  /** Other parts (side questions, terminals) add what keeps a tab busy. */
  addBusyCheck(check: (tabId: string) => boolean): () => void {
    this.busyChecks.push(check);
    return () => this.busyChecks.splice(this.busyChecks.indexOf(check) >>> 0, 1);
  }

  /** Hears each frame of a tab's engine as it arrives, before the rows apply it (terminals). */
  listen(listener: (tabId: string, frame: Frame) => void): void {
    this.frames.listen(listener);
  }

  /** Sees the frames each tab's engine delivers, after they were applied (notifications). */
  onFrames(observer: FrameObserver): () => void {
    return this.frames.observe(observer);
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
    if (this.engines.isStarting(tabId)) return true;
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
      const isChat = store.chatSessions.peek().includes(opts.sessionFile) || (listed !== undefined && chatRoot !== undefined && samePath(listed.cwd, chatRoot));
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
    else if (listed) init.title = sessionLabel(listed);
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
        this.activity.touch(prev);
        const prevTab = store.tab(prev)?.state.peek();
        if (prevTab && prevTab.area !== area) store.lastTabs.value = { ...store.lastTabs.peek(), [prevTab.area]: prev };
      }
      store.activeId.value = tabId;
      store.area.value = area;
    });
    this.activity.touch(tabId);
    this.activity.activated(tabId, (id) => store.tab(id) !== undefined);
    this.following.update();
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
    this.engines.abortStart(tabId);
    this.following.stop(tabId);
    this.frames.flush(tabId);
    const engine = this.engines.detach(tabId);
    if (engine) this.engines.kill(engine, tabId);
    const area = tab.state.peek().area;
    const tabs = store.tabs.peek();
    const index = tabs.indexOf(tab);
    const rest = tabs.filter((t) => t !== tab);
    this.activity.forget(tabId);
    this.frames.forgetRetry(tabId);
    this.sideQuestions.forget(tabId);
    this.subagentTranscripts.forget(tabId);
    this.subagentUpkeep.forget(tabId);
    this.thinkingLevels.forget(tabId);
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

  private loadHistoryIfShown(tabId: string): void {
    const t = this.store.tab(tabId)?.state.peek();
    if (!t || this.store.activeId.peek() !== tabId) return;
    if (t.sessionFile && t.items.length === 0 && !t.historyLoading && !this.engines.attached(tabId) && !this.following.has(tabId)) {
      void this.history.read(tabId);
    }
  }

  /** Reads a tab's rows from its session file when none are loaded and nothing else fills them. */
  async ensureRows(tabId: string): Promise<void> {
    const t = this.store.tab(tabId)?.state.peek();
    if (!t?.sessionFile || t.items.length > 0 || t.historyLoading || this.engines.attached(tabId) || this.following.has(tabId)) return;
    await this.history.read(tabId);
  }

  // ---- using a tab ----

  /** Starts a tab's engine when it has none; resolves with it once ready. */
  wake(tabId: string): Promise<EngineClient> {
    return this.engines.wake(tabId);
  }

  /** The page's visibility changed: collected frames are applied when it shows. */
  visibilityChanged(): void {
    this.frames.visibilityChanged();
  }

  /** Sends a request to a tab's engine, starting it first when needed. */
  request<K extends RequestType>(tabId: string, type: K, params?: ParamsOf<K>): Promise<ReplyOf<K>>;
  request(tabId: string, type: string, params?: Record<string, unknown>): Promise<unknown>;
  async request(tabId: string, type: string, params?: Record<string, unknown>): Promise<unknown> {
    const rpc = await this.wake(tabId);
    if (rpc.exited) throw new RpcError(T.notConnected);
    this.activity.touch(tabId);
    return rpc.request(type, params ?? {});
  }

  /** Sends a prompt: marks the send pending, names a new conversation by it. */
  async send(tabId: string, message: string, images?: ParamsOf<"prompt">["images"]): Promise<void> {
    const t = this.store.tab(tabId)?.state.peek();
    if (!t) throw new RpcError(T.closed);
    if (t.readOnly) throw new HeldSessionError();
    let named: { before: string; after: string } | undefined;
    this.store.updateTab(tabId, (s) => {
      const next: ConversationTab = { ...s, sendPending: true };
      if (s.titlePending && message.trim()) {
        next.title = titleFromMessage(message);
        next.titlePending = false;
        named = { before: s.title, after: next.title };
      }
      return next;
    });
    try {
      await this.request(tabId, "prompt", images?.length ? { message, images } : { message });
    } catch (err) {
      this.log.error("conv", "conv.send.failed", err, { tab: tabId });
      const message = startErrorText(err);
      this.store.updateTab(tabId, (s) => {
        // A message that was never sent does not name the conversation.
        const unnamed = named && s.title === named.after ? { title: named.before, titlePending: true } : {};
        // A failed start has already said why, once; the send adds nothing.
        if (s.lastError === message) return { ...s, ...unnamed, sendPending: false };
        const next = fromTabState(addErrorNotice(asTabState({ ...s, ...unnamed, sendPending: false }), message, undefined, this.now(), true));
        next.status = s.status;
        return next;
      });
      throw err;
    }
  }

  /**
   * Stops the tab's turn. What waits in its queue is noted first: an agent
   * may drop its queue on a stop, and those texts come back to the composer
   * when the turn ends (see `returned`).
   */
  async stop(tabId: string): Promise<void> {
    this.store.updateTab(tabId, (t) => fromTabState(markStop(asTabState(t), this.now())));
    try {
      await this.request(tabId, "abort");
    } catch (err) {
      this.store.updateTab(tabId, (t) => {
        if (!t.stopped) return t;
        const next = { ...t };
        delete next.stopped;
        return next;
      });
      throw err;
    }
  }

  /** The queued texts a stop left unsent, taken by the composer once. */
  takeReturned(tabId: string): string[] {
    const texts = this.store.tab(tabId)?.state.peek().returned ?? [];
    if (texts.length === 0) return [];
    this.store.updateTab(tabId, (t) => {
      const next = { ...t };
      delete next.returned;
      return next;
    });
    return texts;
  }

  /** A queued steering message sent at once: taken off the queue, then it interrupts the turn. */
  async sendNow(tabId: string, message: string): Promise<void> {
    const reply = await this.request(tabId, "remove_queued_message", { message, queue: "steering" });
    if (!reply.removed) return;
    await this.request(tabId, "abort_and_prompt", reply.images?.length ? { message, images: reply.images } : { message });
  }

  /** A view shows (or stops showing) a sub-agent's rows: those are kept however long it is silent. */
  showSubagent(tabId: string, subagentId: string, shown: boolean): void {
    this.subagentUpkeep.setShown(tabId, subagentId, shown);
  }

  /** Moves a queued follow-up forward. */
  promote(tabId: string, message: string): Promise<unknown> {
    return this.request(tabId, "promote_queued_message", { message });
  }

  /** The text of the tab's last user message, to edit it. */
  lastUserText(tabId: string): string | undefined {
    const items = this.store.tab(tabId)?.state.peek().items ?? [];
    for (let i = items.length - 1; i >= 0; i--) {
      const r = items[i]!;
      if (r.kind === "user") return r.text;
    }
    return undefined;
  }

  /**
   * Replaces the last user message: the conversation goes back to before it
   * (branch) and the edited text is sent. When the agent declines the branch
   * ("cancelled") nothing changes and nothing is sent.
   */
  async editLast(tabId: string, message: string, images?: ImagePayload[]): Promise<"sent" | "cancelled"> {
    const { messages } = await this.request(tabId, "get_branch_messages");
    const list = Array.isArray(messages) ? messages : [];
    const last = [...list].reverse().find((m) => m.role === "user" && typeof m.entryId === "string");
    if (!last) throw new RpcError(T.nothingToEdit);
    const reply = await this.request(tabId, "branch", { entryId: last.entryId });
    if (reply?.cancelled) return "cancelled";
    this.frames.flush(tabId);
    this.store.updateTab(tabId, (t) => {
      let cut = -1;
      for (let i = t.items.length - 1; i >= 0 && cut < 0; i--) if (t.items[i]!.kind === "user") cut = i;
      if (cut < 0) return t;
      // The sub-agents started by the replaced turn's calls went with it.
      const gone = new Set(t.items.slice(cut).flatMap((r) => (r.kind === "tool" ? [r.callId] : [])));
      const kept = (id: string) => !gone.has(t.subagents[id]?.parentToolCallId ?? "");
      const subagents = Object.fromEntries(Object.entries(t.subagents).filter(([id]) => kept(id)));
      const subagentStreams = Object.fromEntries(Object.entries(t.subagentStreams).filter(([id]) => kept(id)));
      return { ...t, items: t.items.slice(0, cut), subagents, subagentStreams };
    });
    try {
      const state = await this.request(tabId, "get_state");
      this.store.updateTab(tabId, (t) => {
        const next: ConversationTab = { ...t };
        if (state.model) next.model = state.model;
        if (typeof state.thinkingLevel === "string") next.thinkingLevel = state.thinkingLevel;
        if (typeof state.sessionFile === "string" && state.sessionFile) next.sessionFile = state.sessionFile;
        return next;
      });
    } catch (err) {
      this.log.warn("conv", "conv.getState.failed", { tab: tabId, error: String(err) });
    }
    await this.send(tabId, message, images);
    return "sent";
  }

  /** The "/" menu's commands: from the tab's engine, or the control engine when no conversation is open. */
  commands(tabId?: string): Promise<MenuCommand[]> {
    if (tabId && this.store.tab(tabId)) return loadCommands((type) => this.request(tabId, type));
    return loadCommands((type) => this.control.request(type));
  }

  /** Starts a tab's engine again after its start failed (the "Tentar de novo" button). */
  retryStart(tabId: string): void {
    this.wake(tabId).catch(() => {
      // The failure is shown in the tab by the start itself.
    });
  }

  /** Answers an open question of the tab (the answer itself is never logged). */
  answer(tabId: string, questionId: string, answer: DialogAnswer): void {
    const engine = this.engineOf(tabId);
    this.activity.touch(tabId);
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
    this.frames.flush(tabId);
    if (action === "engine" || action === "both") {
      const rpc = this.engines.detach(tabId);
      this.store.updateTab(tabId, (t) => {
        const next: ConversationTab = { ...t, dormant: true, status: "idle", pending: [], statusLine: {}, jobs: [] };
        delete next.tokenRate;
        return next;
      });
      if (rpc) this.engines.kill(rpc, tabId);
    }
    if (action === "rows" || action === "both") {
      this.following.stop(tabId);
      this.store.updateTab(tabId, (t) => ({ ...t, items: [], subagents: {}, subagentStreams: {} }));
      this.subagentTranscripts.forget(tabId);
    }
    for (const h of [...this.releaseHooks]) h(tabId, action);
    this.log.info("engine", "engine.released", { tab: tabId, action });
  }

  startSweep(): void {
    this.sweeper.start();
  }

  stopSweep(): void {
    this.sweeper.stop();
  }

  /** One round of the idle sweep. */
  sweep(): void {
    this.sweeper.round();
  }

  /** After the setup wizard: every engine that is not busy goes. */
  releaseIdleEngines(): void {
    for (const tab of this.store.tabs.peek()) {
      if (this.engines.has(tab.id) && !this.isBusy(tab.id)) this.release(tab.id, "engine");
    }
  }

  // ---- read-only following ----

  /** Starts and stops following as tabs become shown, recent or attached. */
  updateFollows(): void {
    this.following.update();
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
    this.following.stop(tabId);
    this.store.updateTab(tabId, (t) => {
      const next: ConversationTab = { ...t, sessionFile: copy, readOnly: false, items: [], subagents: {}, subagentStreams: {}, status: "idle" };
      delete next.external;
      return next;
    });
    this.log.info("conv", "conv.copy.toApp", { tab: tabId });
    if (this.store.activeId.peek() === tabId) await this.history.read(tabId);
  }

  /** Ends every tab's engine and stops the timers (page teardown, tests). */
  dispose(): void {
    this.stopSweep();
    this.following.stopAll();
    this.engines.endAll();
  }
}
