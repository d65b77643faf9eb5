// The application object of the main window, the interface's composition
// root: it makes the page's store, the engines and every other store, and the
// views reach them all through it (useApp). Plus the start-up of the main
// page and the boot step: end what an earlier page left running, restore the
// saved state, run the first-run check, start the engines and the session
// list; saving, setup's end and the update loop.

import { effect, signal } from "@preact/signals";
import { call, type SessionSummary, type SetupStatus } from "../platform/commands";
import { errorText, isInApp, windowIsMaximized } from "../platform/bridge";
import { onEvent, type EventCatalogue, type EventName } from "../platform/events";
import { uiLog, type UiLogger } from "../log/logger";
import { installLogPageHooks, installPerfObservers } from "../log/observers";
import { EnginePool, defaultClientFactory, type ClientFactory } from "../engine/pool";
import { ControlEngine } from "../engine/control";
import { Conversations } from "../engine/conversations";
import { ENGINE_TEXTS } from "../engine/texts";
import { connectTerminals } from "../terminals/wire";
import type { Terminals } from "../terminals/terminals";
import { TerminalsPane } from "../terminals/pane";
import { CanvasPane } from "../canvas/pane";
import { CANVAS_TEXTS } from "../canvas/texts";
import { exposeFilesPane, FilesPane } from "../files/store";
import { FILE_TEXTS } from "../files/texts";
import { addCloseGuard } from "../state/close-guard";
import { connectRemote, type RemoteControl, type RemoteOptions } from "../remote";
import { REMOTE_EVENTS, type RemoteEventName, type RemoteHandler } from "../remote/host";
import { documentSource, documentText, fromStateDocument } from "../state/document";
import { PathsCache } from "../state/paths";
import { addProject } from "../state/projects";
import { prefValue, type FxPrefs, type Prefs } from "../state/prefs";
import { StateSaver } from "../state/saver";
import { AppStore } from "../state/store";
import { makeAccounts, type Accounts } from "../settings/accounts";
import { SettingsStore } from "../settings/store";
import { makeSpeech, type Speech } from "../settings/voice";
import { makeWizard, type SetupWizard } from "../setup";
import { StatsStore } from "../stats/store";
import { makeVoice, type Voice } from "../voice";
import { failedUpdateState, UPDATE_FIRST_RUN_MS, UPDATE_PERIOD_MS, updateWait } from "../state/update-loop";

export const CONTROL_DELAY_MS = 3000;
/** The list is read again this long after an agent names its conversation (the file has the title by then). */
export const TITLE_REFRESH_MS = 300;
export const LEGACY_STORAGE_KEYS = ["kestrun.auth.catalog.v1", "kestrun.auth.checks.v1", "kestrun.commands.usage.v1", "kestrun.models.recent.v1"];
const LEGACY_PREFIX = "brel-app.";
const KEY_PREFIX = "kestrun.";

export const BOOT_TEXTS = {
  failed: (err: string) => `Falha ao iniciar: ${err}`,
  nothingToImport: `Sem ${ENGINE_TEXTS.terminalCopy}: nada a importar.`,
  noHandler: (method: string) => `método sem tratador: ${method}`,
} as const;

export interface AppOptions {
  store?: AppStore;
  log?: UiLogger;
  makeClient?: ClientFactory;
  now?: () => number;
  newId?: () => string;
  /** Doubles for the phone API (tests). */
  remote?: RemoteOptions;
}

export class App {
  readonly store: AppStore;
  readonly log: UiLogger;
  readonly pool: EnginePool;
  readonly control: ControlEngine;
  readonly conversations: Conversations;
  /** Shells, the agent's bash calls and background jobs of every tab. */
  readonly terminals: Terminals;
  readonly saver: StateSaver;
  readonly paths = new PathsCache();
  /** Phones: the requests they send, the pushes they get, and the settings of remote control. */
  readonly remote: RemoteControl;
  private made: {
    settings?: SettingsStore;
    accounts?: Accounts;
    speech?: Speech;
    voice?: Voice;
    wizard?: SetupWizard;
    stats?: StatsStore;
    filesPane?: FilesPane;
    canvasPane?: CanvasPane;
    terminalsPane?: TerminalsPane;
  } = {};
  /** The settings window's stores; made on first use, like the stores below. */
  get settings(): SettingsStore {
    return (this.made.settings ??= new SettingsStore(this));
  }
  /** The accounts section's store. */
  get accounts(): Accounts {
    return (this.made.accounts ??= makeAccounts(this));
  }
  /** The voice section's store (speech models). */
  get speech(): Speech {
    return (this.made.speech ??= makeSpeech(this));
  }
  /** Dictation: the engine, the level meter and the keys. */
  get voice(): Voice {
    return (this.made.voice ??= makeVoice(this));
  }
  /** The first-run wizard. */
  get wizard(): SetupWizard {
    return (this.made.wizard ??= makeWizard(this));
  }
  /** The statistics window's store. */
  get stats(): StatsStore {
    return (this.made.stats ??= new StatsStore());
  }
  /** The files side pane; unsaved editor text holds the window open from the moment it exists. */
  get filesPane(): FilesPane {
    return (this.made.filesPane ??= exposeFilesPane(this.guarded(new FilesPane(), FILE_TEXTS.confirmClose)));
  }
  /** The canvas and its boards; a file card's unsaved text holds the window open. */
  get canvasPane(): CanvasPane {
    return (this.made.canvasPane ??= this.guarded(new CanvasPane(), CANVAS_TEXTS.confirmClose));
  }
  /** Whether the terminal pane is open and which entry each tab shows. */
  get terminalsPane(): TerminalsPane {
    return (this.made.terminalsPane ??= new TerminalsPane());
  }
  /** How much of the model's reasoning the rows show ("min": folded, "peek": the first lines, "max": all of it); the page sets it from the preference. */
  readonly thinkingView = signal<NonNullable<Prefs["thinkingView"]>>("min");
  /** Resolves once audio_ready answered or failed: sound effects wait for it. */
  audioReady: Promise<void> = Promise.resolve();

  private initPromise: Promise<void> | undefined;
  private controlTimer: ReturnType<typeof setTimeout> | undefined;
  private updateTimer: ReturnType<typeof setTimeout> | undefined;
  private titleTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly remoteHandlers = new Map<RemoteEventName, (payload: unknown) => void>();
  private readonly disposers: (() => void)[] = [];
  private readonly now: () => number;

  constructor(opts: AppOptions = {}) {
    this.store = opts.store ?? new AppStore();
    this.log = opts.log ?? uiLog;
    this.now = opts.now ?? (() => Date.now());
    const makeClient = opts.makeClient ?? defaultClientFactory(this.log);
    this.pool = new EnginePool(makeClient, this.now);
    this.control = new ControlEngine(this.store, async () => (await this.paths.get()).home, makeClient, this.log);
    this.control.onExit(() => {
      this.store.dictation.value = { phase: "idle" };
    });
    const convDeps: ConstructorParameters<typeof Conversations>[0] = { store: this.store, pool: this.pool, control: this.control, log: this.log, now: this.now };
    if (opts.newId) convDeps.newId = opts.newId;
    this.conversations = new Conversations(convDeps);
    const wired = connectTerminals({ store: this.store, conversations: this.conversations, log: this.log, now: this.now });
    this.terminals = wired.terminals;
    this.disposers.push(wired.dispose);
    this.conversations.listen((_tabId, frame) => {
      if (frame.type === "extension_ui_request" && frame.method === "setTitle") this.refreshAfterTitle();
    });
    this.saver = new StateSaver(this.store, this.log);
    this.remote = connectRemote(this, { now: this.now, ...opts.remote });
  }

  /** The window asks before it closes while `pane` holds unsaved work; the guard goes with the application object. */
  private guarded<P extends { hasUnsavedEdits(): boolean }>(pane: P, question: string): P {
    this.disposers.push(addCloseGuard(() => pane.hasUnsavedEdits(), question));
    return pane;
  }

  // ---- the start-up sequence of the main page ----

  /** Runs when the main page's script loads, before the first render. */
  startPage(): void {
    copyLegacyStorage();
    this.log.info("boot", "boot.js", { ms: Math.round(typeof performance === "undefined" ? 0 : performance.now()) });
    installPerfObservers(this.log);
    installLogPageHooks(this.log);
    this.watchWindowFrame();
    if (!isInApp()) return;
    for (const name of REMOTE_EVENTS) this.listen(name, (payload) => this.remoteEvent(name, payload));
    this.listen("update:state", (state) => {
      this.store.update.value = state;
    });
    call("update_state").then(
      (state) => {
        this.store.update.value ??= state;
      },
      (err: unknown) => this.log.warn("update", "update.state.failed", { error: errorText(err) }),
    );
    this.updateTimer = setTimeout(() => void this.updateRun(), UPDATE_FIRST_RUN_MS);
    if (isLinux()) {
      this.audioReady = call("audio_ready").then(
        () => undefined,
        () => undefined,
      );
    }
    window.addEventListener?.("pagehide", () => void this.flushSave());
    window.addEventListener?.("beforeunload", () => void this.flushSave());
    if (typeof document !== "undefined") document.addEventListener("visibilitychange", () => this.conversations.visibilityChanged());
  }

  private listen<K extends EventName>(name: K, handler: (payload: EventCatalogue[K]) => void): void {
    onEvent(name, handler).then(
      (off) => this.disposers.push(off),
      (err: unknown) => this.log.warn(name.startsWith("remote") ? "remote" : "update", "remote.listen.failed", { event: name, error: errorText(err) }),
    );
  }

  /** The phone bridge plugs its handlers in here. */
  onRemote<K extends RemoteEventName>(name: K, handler: RemoteHandler<K>): () => void {
    this.remoteHandlers.set(name, handler as (payload: unknown) => void);
    return () => {
      if (this.remoteHandlers.get(name) === handler) this.remoteHandlers.delete(name);
    };
  }

  private remoteEvent(name: RemoteEventName, payload: unknown): void {
    const handler = this.remoteHandlers.get(name);
    if (handler) {
      handler(payload);
      return;
    }
    // A phone waits for every request: without a handler, answer at once.
    if (name === "remote:request") {
      const req = payload as EventCatalogue["remote:request"];
      call("remote_respond", { id: req.id, error: BOOT_TEXTS.noHandler(req.method) }).catch((err: unknown) => this.log.warn("remote", "remote.respond.failed", { error: errorText(err) }));
    }
  }

  private watchWindowFrame(): void {
    if (typeof document === "undefined" || !isLinux()) return;
    const root = document.documentElement;
    const apply = async () => {
      const opaque = this.store.booted.peek() && this.store.prefs.peek().windowTransparent !== true;
      let flat = opaque;
      if (!flat && isInApp()) {
        try {
          flat = (await windowIsMaximized()) || window.outerHeight >= window.screen.availHeight;
        } catch (err) {
          this.log.warn("ui", "window.frame.failed", { error: errorText(err) });
        }
      }
      root.setAttribute("data-frame", flat ? "flat" : "round");
    };
    void apply();
    window.addEventListener?.("resize", () => void apply());
    this.disposers.push(effect(() => void (this.store.booted.value && apply())));
  }

  // ---- the boot step ----

  /** The boot step; runs once per page (every caller shares one promise). */
  initApp(): Promise<void> {
    this.initPromise ??= this.boot().catch((err: unknown) => {
      this.store.bootError.value = BOOT_TEXTS.failed(errorText(err));
      throw err;
    });
    return this.initPromise;
  }

  private async boot(): Promise<void> {
    const stop = this.log.time("boot", "boot.state");
    const inApp = isInApp();
    const doc = inApp ? await this.loadSavedState() : undefined;
    const restored = fromStateDocument(doc);
    const store = this.store;
    this.saver.lastSavedText = documentText({
      ...documentSource(store),
      prefs: restored.prefs,
      projects: restored.projects,
      tabs: restored.tabs.map((t) => t.state.peek()),
      activeId: restored.activeId,
      area: restored.area,
      lastTabs: restored.lastTabs,
      chatSessions: restored.chatSessions,
    });
    // Outside the application nothing is saved.
    if (inApp) this.saver.start();
    this.disposers.push(effect(() => this.log.setLevel(prefValue.logLevel(store.prefs.value))));
    store.batch(() => {
      store.prefs.value = restored.prefs;
      store.projects.value = restored.projects;
      store.tabs.value = restored.tabs;
      store.area.value = restored.area;
      store.lastTabs.value = restored.lastTabs;
      store.chatSessions.value = restored.chatSessions;
      store.activeId.value = restored.activeId;
      store.booted.value = true;
    });
    if (restored.activeId) this.conversations.activate(restored.activeId);
    if (!inApp) {
      stop({ tabs: restored.tabs.length, sinceStart: sinceStart() });
      return;
    }
    const paths = this.paths.get();
    paths.then(
      (p) => {
        store.batch(() => {
          store.paths.value = p;
          store.chatRoot.value = p.chatRoot;
        });
        this.conversations.updateFollows();
      },
      (err: unknown) => this.log.warn("state", "paths.failed", { error: errorText(err) }),
    );
    stop({ tabs: restored.tabs.length, sinceStart: sinceStart() });
    const defaultCwd = store.prefs.peek().defaultCwd;
    if (typeof defaultCwd === "string" && defaultCwd) this.pool.home = defaultCwd;
    else {
      try {
        this.pool.home = (await paths).home;
      } catch {
        // Logged above; the spare waits for a folder.
      }
    }
    if (await this.checkSetup()) return;
    this.conversations.startSweep();
    this.startEngines();
    this.watchSessionPrefs();
    this.refreshSessions().catch(() => {});
  }

  /** Ends what an earlier page left running and reads the saved document. */
  async loadSavedState(): Promise<unknown> {
    try {
      await call("brel_kill_all");
    } catch (err) {
      this.log.warn("engine", "engine.killAll.failed", { error: errorText(err) });
    }
    await call("pty_kill_all").catch(() => {});
    try {
      const text = await call("app_state_load");
      if (text === null || text === "") return undefined;
      return JSON.parse(text) as unknown;
    } catch (err) {
      this.log.error("state", "state.load.failed", err);
      return undefined;
    }
  }

  /** First-run check; true when the wizard is shown instead of the main view. */
  async checkSetup(): Promise<boolean> {
    let status: SetupStatus | undefined;
    try {
      status = await call("setup_status");
    } catch (err) {
      this.log.warn("state", "setup.status.failed", { error: errorText(err) });
      return false;
    }
    if (!status || status.done === true) return false;
    if (status.windows?.found === true) {
      this.store.setup.value = status;
      return true;
    }
    try {
      await call("setup_finish", { summary: BOOT_TEXTS.nothingToImport });
    } catch (err) {
      this.log.warn("state", "setup.finish.failed", { error: errorText(err) });
    }
    return false;
  }

  /** A spare in the pool's home now; the control engine 3 s later (inside the application only). */
  startEngines(): void {
    if (this.pool.home !== undefined) this.pool.prewarm(this.pool.home);
    if (this.controlTimer !== undefined) clearTimeout(this.controlTimer);
    this.controlTimer = setTimeout(() => {
      this.controlTimer = undefined;
      if (isInApp()) void this.control.startAndLoad();
    }, CONTROL_DELAY_MS);
  }

  /** Kills the control engine and the spare and releases idle conversation engines. */
  restartEngines(): void {
    this.control.kill();
    this.pool.restart();
    this.store.controlReady.value = false;
    this.conversations.releaseIdleEngines();
  }

  /** End of the first-run wizard. */
  async finishSetup(summary: string): Promise<void> {
    try {
      await call("setup_finish", { summary });
    } catch (err) {
      this.log.warn("state", "setup.finish.failed", { error: errorText(err) });
    }
    this.store.setup.value = undefined;
    this.restartEngines();
    this.conversations.startSweep();
    this.startEngines();
    this.watchSessionPrefs();
    await this.refreshSessions().catch(() => {});
  }

  /** Reloads the session list into the store. */
  async refreshSessions(): Promise<void> {
    try {
      const list = await call("sessions_list", { includeWindows: prefValue.windowsChats(this.store.prefs.peek()) });
      this.store.sessions.value = list;
      this.conversations.updateFollows();
    } catch (err) {
      this.log.warn("state", "sessions.list.failed", { error: errorText(err) });
      throw err;
    }
  }

  /** A title the agent set shows in the list without waiting for the turn's end. */
  private refreshAfterTitle(): void {
    if (this.titleTimer !== undefined) return;
    this.titleTimer = setTimeout(() => {
      this.titleTimer = undefined;
      this.refreshSessions().catch(() => {});
    }, TITLE_REFRESH_MS);
  }

  /**
   * Pins or unpins a conversation of the list. The list shows the change at
   * once and is read again afterwards; a failure puts it back and rejects.
   */
  async setPinned(session: SessionSummary, pinned: boolean): Promise<void> {
    const mark = (value: boolean) => {
      this.store.sessions.value = this.store.sessions.peek().map((s) => (s.path === session.path ? { ...s, pinned: value } : s));
    };
    mark(pinned);
    try {
      await call("session_set_pinned", { id: session.id, source: session.source, pinned });
    } catch (err) {
      mark(session.pinned);
      this.log.warn("state", "sessions.pin.failed", { error: errorText(err) });
      throw err;
    }
    await this.refreshSessions().catch(() => {});
  }

  /** A new code conversation in `cwd`; the folder joins the sidebar's list. */
  newConversationIn(cwd: string): void {
    addProject(this.store, cwd);
    this.conversations.open({ cwd, area: "code" });
  }

  /** While the main view shows: a finished turn of the shown tab changes the conversation list (title, time). */
  watchTurnEnds(): void {
    let shown: string | undefined;
    let wasRunning = false;
    this.disposers.push(
      effect(() => {
        const tab = this.store.activeTab.value;
        const running = tab?.state.value.status === "running";
        if (tab?.id !== shown) shown = tab?.id;
        else if (wasRunning && !running) this.refreshSessions().catch(() => {});
        wasRunning = running;
      }),
    );
  }

  /** While the main view shows: the branch of the shown tab's folder, read again each time the tab shows or a turn ends. */
  watchBranches(): void {
    let asked: string | undefined;
    this.disposers.push(
      effect(() => {
        const tab = this.store.activeTab.value?.state.value;
        const key = tab ? `${tab.cwd}\n${tab.status === "running" ? "running" : ""}\n${tab.id}` : undefined;
        if (!tab?.cwd || key === asked) return;
        asked = key;
        if (tab.status === "running") return;
        const cwd = tab.cwd;
        call("git_status", { root: cwd }).then(
          (status) => this.setBranch(cwd, status?.branch ?? null),
          () => this.setBranch(cwd, null),
        );
      }),
    );
  }

  private setBranch(cwd: string, branch: string | null): void {
    const known = this.store.branches.peek();
    if (known[cwd] !== branch) this.store.branches.value = { ...known, [cwd]: branch };
  }

  private watchingSessions = false;
  private watchSessionPrefs(): void {
    if (this.watchingSessions) return;
    this.watchingSessions = true;
    let last: boolean | undefined;
    this.disposers.push(
      effect(() => {
        const include = prefValue.windowsChats(this.store.prefs.value);
        if (last !== undefined && include !== last) this.refreshSessions().catch(() => {});
        last = include;
      }),
    );
  }

  flushSave(): Promise<void> {
    return this.saver.flushSave();
  }

  setPrefs(patch: Partial<Prefs>): void {
    this.store.setPrefs(patch);
  }

  setFxPrefs(patch: Partial<FxPrefs>): void {
    this.store.setFxPrefs(patch);
  }

  // ---- the update loop ----

  private armUpdate(ms: number): void {
    if (this.updateTimer !== undefined) clearTimeout(this.updateTimer);
    this.updateTimer = setTimeout(() => void this.updateRun(), ms);
  }

  /** One run of the update loop; it never restarts the application. */
  async updateRun(): Promise<void> {
    this.updateTimer = undefined;
    const wait = updateWait(this.store.update.peek(), this.now());
    if (wait > 0) {
      this.armUpdate(wait);
      return;
    }
    this.store.updateAttempt.value = { by: "background", at: this.now() };
    try {
      let state = await call("update_check");
      this.store.update.value = state;
      if (state.phase === "available" && state.installable === true && prefValue.autoUpdate(this.store.prefs.peek())) {
        state = await call("update_download");
        this.store.update.value = state;
      }
    } catch (err) {
      const message = errorText(err);
      this.store.update.value = failedUpdateState(this.store.update.peek(), message);
      this.log.warn("update", "update.auto.failed", { error: message });
    }
    this.armUpdate(UPDATE_PERIOD_MS);
  }

  /** Stops timers and listeners (tests, page teardown). */
  dispose(): void {
    if (this.controlTimer !== undefined) clearTimeout(this.controlTimer);
    if (this.updateTimer !== undefined) clearTimeout(this.updateTimer);
    if (this.titleTimer !== undefined) clearTimeout(this.titleTimer);
    this.saver.stop();
    this.remote.dispose();
    this.conversations.dispose();
    this.pool.restart();
    for (const d of this.disposers.splice(0)) d();
  }
}

function sinceStart(): number {
  return Math.round(typeof performance === "undefined" ? 0 : performance.now());
}

function isLinux(): boolean {
  return typeof navigator !== "undefined" && /linux/i.test(navigator.userAgent ?? "");
}

function copyLegacyStorage(): void {
  try {
    if (typeof localStorage === "undefined") return;
    for (const key of LEGACY_STORAGE_KEYS) {
      if (localStorage.getItem(key) !== null) continue;
      const old = localStorage.getItem(LEGACY_PREFIX + key.slice(KEY_PREFIX.length));
      if (old !== null) localStorage.setItem(key, old);
    }
  } catch {
    // Storage can be unavailable; the views start empty then.
  }
}
