// The pool of agent processes for code conversations: one spare started in
// advance, handed to the next new conversation and refilled 1.5 s later.

import { EngineClient, configureConversationEngine } from "../rpc/client";
import type { SpawnArgs } from "../platform/commands";
import { uiLog, type UiLogger } from "../log/logger";

export const REFILL_DELAY_MS = 1500;

export interface Engine {
  rpc: EngineClient;
  /** The folder the process started in. */
  cwd: string;
}

export type EngineOptions = Pick<SpawnArgs, "area" | "images" | "extraArgs">;
export type ClientFactory = (procId: string) => EngineClient;

export function defaultClientFactory(log: UiLogger = uiLog): ClientFactory {
  return (procId) => new EngineClient(procId, undefined, log.clientHooks(procId));
}

export class EnginePool {
  /** Where spares start; set once at start-up. */
  home: string | undefined;
  private spare: Promise<Engine | undefined> | undefined;
  private refill: ReturnType<typeof setTimeout> | undefined;
  private seq = 0;

  constructor(
    private readonly makeClient: ClientFactory = defaultClientFactory(),
    private readonly now: () => number = () => Date.now(),
  ) {}

  private procId(area?: string | null): string {
    this.seq += 1;
    return `${area ?? "warm"}-${this.now().toString(36)}-${this.seq}`;
  }

  /** Starts an engine in `folder`; a failed start kills the process. */
  async start(folder: string, options: EngineOptions = {}): Promise<Engine> {
    const rpc = this.makeClient(this.procId(options.area));
    try {
      await rpc.start({ cwd: folder, ...options });
    } catch (err) {
      rpc.kill().catch(() => {});
      throw err;
    }
    await configureConversationEngine(rpc);
    return { rpc, cwd: folder };
  }

  /** Sets the home folder when unset, and starts a spare there unless one exists. */
  prewarm(folder: string): void {
    this.home ??= folder;
    if (this.spare) return;
    const p: Promise<Engine | undefined> = this.start(this.home).then(
      (engine) => {
        const forget = () => {
          if (this.spare === p) this.spare = undefined;
        };
        engine.rpc.onExit(forget);
        if (engine.rpc.exited) forget();
        return engine;
      },
      () => {
        if (this.spare === p) this.spare = undefined;
        return undefined;
      },
    );
    this.spare = p;
  }

  /** True while a spare is started or starting. */
  hasSpare(): boolean {
    return this.spare !== undefined;
  }

  /** Hands out the spare (it runs in `home`), or starts an engine in `folder`. */
  async take(folder: string): Promise<Engine> {
    const spare = this.spare;
    this.spare = undefined;
    if (this.refill !== undefined) clearTimeout(this.refill);
    this.refill = setTimeout(() => {
      this.refill = undefined;
      this.prewarm(this.home ?? folder);
    }, REFILL_DELAY_MS);
    const engine = spare ? await spare : undefined;
    if (engine && !engine.rpc.exited) return engine;
    return this.start(folder);
  }

  /** Kills the spare and cancels the refill. */
  restart(): void {
    const spare = this.spare;
    this.spare = undefined;
    if (this.refill !== undefined) clearTimeout(this.refill);
    this.refill = undefined;
    void spare?.then((e) => e?.rpc.kill()).catch(() => {});
  }
}
