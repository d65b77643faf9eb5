// The one "control" engine of the application: accounts, settings, speech,
// import. It starts on first use (or 3 s after start-up) and again after an exit.

import { EngineClient } from "../rpc/client";
import type { ControlRequests, Frame, ModelRef } from "../rpc/messages";
import { uiLog, type UiLogger } from "../log/logger";
import type { AppStore } from "../state/store";
import type { ClientFactory } from "./pool";

export const CONTROL_PROC_ID = "control";
export const IMAGE_SETTING = "generate_image.enabled";

type ControlType = keyof ControlRequests;

export class ControlEngine {
  private client: EngineClient | undefined;
  private starting: Promise<EngineClient> | undefined;
  private readonly exitHooks: (() => void)[] = [];
  private readonly frameHooks: ((frame: Frame) => void)[] = [];

  constructor(
    private readonly store: AppStore,
    /** The `home` of brel_paths: the control engine never runs in defaultCwd. */
    private readonly homeFolder: () => Promise<string>,
    private readonly makeClient: ClientFactory = (id) => new EngineClient(id, undefined, uiLog.clientHooks(id)),
    private readonly log: UiLogger = uiLog,
  ) {}

  /** The running client, if any (subscribe to its frames through it). */
  get current(): EngineClient | undefined {
    return this.client && !this.client.exited ? this.client : undefined;
  }

  /** Called when the control engine exits (dictation and speech views reset here). */
  onExit(hook: () => void): () => void {
    this.exitHooks.push(hook);
    return () => {
      const i = this.exitHooks.indexOf(hook);
      if (i >= 0) this.exitHooks.splice(i, 1);
    };
  }

  /** Frames of the control engine, of this process and of every later one. */
  onFrame(hook: (frame: Frame) => void): () => void {
    this.frameHooks.push(hook);
    return () => {
      const i = this.frameHooks.indexOf(hook);
      if (i >= 0) this.frameHooks.splice(i, 1);
    };
  }

  /** The running engine, starting it when needed; one start at a time. */
  ensure(): Promise<EngineClient> {
    if (this.current) return Promise.resolve(this.current);
    if (this.starting) return this.starting;
    const p = this.spawn().finally(() => {
      if (this.starting === p) this.starting = undefined;
    });
    this.starting = p;
    return p;
  }

  private async spawn(): Promise<EngineClient> {
    const cwd = await this.homeFolder();
    const rpc = this.makeClient(CONTROL_PROC_ID);
    try {
      await rpc.start({ cwd, extraArgs: ["--no-session"] });
    } catch (err) {
      rpc.kill().catch(() => {});
      throw err;
    }
    rpc.onFrame((frame) => {
      if (this.client !== rpc) return;
      if (frame.type === "models_updated") void this.loadModels();
      for (const h of [...this.frameHooks]) h(frame);
    });
    rpc.onExit(() => {
      if (this.client !== rpc) return;
      this.client = undefined;
      this.store.batch(() => {
        this.store.controlReady.value = false;
        this.store.dictation.value = { phase: "idle" };
      });
      for (const h of [...this.exitHooks]) h();
    });
    this.client = rpc;
    this.store.controlReady.value = true;
    return rpc;
  }

  request<K extends ControlType>(type: K, params?: ControlRequests[K]["params"]): Promise<ControlRequests[K]["reply"]> {
    return this.ensure().then((c) => c.request(type, params as Record<string, unknown>) as Promise<ControlRequests[K]["reply"]>);
  }

  slash(text: string): Promise<string> {
    return this.ensure().then((c) => c.slash(text));
  }

  /** Start-up: start it, then load the settings and the model list. */
  async startAndLoad(): Promise<void> {
    try {
      await this.ensure();
    } catch (err) {
      this.log.error("engine", "engine.control.failed", err);
      return;
    }
    try {
      const { settings } = await this.request("config_list");
      const s = settings?.[IMAGE_SETTING];
      this.store.imagesEnabled.value = (s?.value ?? s?.default) === true;
    } catch (err) {
      this.log.warn("engine", "engine.config.failed", { error: String(err instanceof Error ? err.message : err) });
    }
    await this.loadModels();
  }

  async loadModels(): Promise<void> {
    try {
      const { models } = await this.request("get_available_models");
      this.store.models.value = Array.isArray(models) ? (models as ModelRef[]) : [];
    } catch (err) {
      this.log.warn("engine", "engine.config.failed", { error: String(err instanceof Error ? err.message : err) });
    }
  }

  /** After a config_set of the image setting, the flag follows (true or "true"). */
  noteSetting(key: string, value: unknown): void {
    if (key === IMAGE_SETTING) this.store.imagesEnabled.value = value === true || value === "true";
  }

  kill(): void {
    const c = this.client;
    this.client = undefined;
    this.store.controlReady.value = false;
    if (c) c.kill().catch((err: unknown) => this.log.warn("engine", "engine.kill.failed", { proc: CONTROL_PROC_ID, error: String(err) }));
  }
}
