// The driver of one agent process: joins the native side's output pieces into
// frames, matches responses to requests, runs slash commands one at a time and
// turns the end of the process into one error for every waiting caller.

import { call, type SpawnArgs } from "../platform/commands";
import { errorText, IpcChannel } from "../platform/bridge";
import { ChunkDecoder, frameError, isFrame } from "./chunks";
import type { EngineEvent } from "../platform/engine-events";
import { ENGINE_SETUP_REQUESTS, type Frame, type ParamsOf, type ReplyOf, type RequestType } from "./messages";
import { RPC_TEXTS as T } from "./texts";

export const READY_TIMEOUT_MS = 30_000;
export const STDERR_KEEP = 40;

export class RpcError extends Error {
  readonly code: string | undefined;
  constructor(message: string, code?: string) {
    super(message);
    this.name = "RpcError";
    this.code = code;
  }
}

/** How the client reaches its process; by default the brel_* commands. */
export interface AgentTransport {
  spawn(args: SpawnArgs, onEvent: (event: EngineEvent) => void): Promise<unknown>;
  write(procId: string, line: string): Promise<unknown>;
  kill(procId: string): Promise<unknown>;
}

export type LogLevel = "info" | "warn" | "error";

/** Where the client reports; the interface's log client plugs in here. */
export interface ClientHooks {
  log?(level: LogLevel, area: string, message: string, fields: Record<string, unknown>): void;
  requestStat?(type: string, ms: number, ok: boolean, error?: string): void;
  now?(): number;
}

export const nativeTransport: AgentTransport = {
  async spawn(args, onEvent) {
    // The exit is the channel's last message: after it the channel is let go,
    // or the page would keep every ended client alive through it.
    const onEventChannel = new IpcChannel<EngineEvent>((ev) => {
      try {
        onEvent(ev);
      } finally {
        if (ev.type === "exit") onEventChannel.close();
      }
    });
    try {
      return await call("brel_spawn", { ...args, onEvent: onEventChannel });
    } catch (err) {
      onEventChannel.close();
      throw err;
    }
  },
  write: (procId, line) => call("brel_write", { procId, line }),
  kill: (procId) => call("brel_kill", { procId }),
};

interface Waiting {
  type: string;
  startedAt: number;
  resolve(data: unknown): void;
  reject(err: RpcError): void;
}

type FrameListener = (frame: Frame) => void;
type ExitListener = (code: number | null, stderrTail: string) => void;

export class EngineClient {
  readonly procId: string;
  pid: number | undefined;
  readyFrame: Frame | undefined;
  protocolVersion: 1 | 2 = 1;
  exited = false;
  exitCode: number | null = null;

  private readonly transport: AgentTransport;
  private readonly hooks: ClientHooks;
  private readonly waiting = new Map<string, Waiting>();
  private readonly frameListeners: FrameListener[] = [];
  private readonly exitListeners: ExitListener[] = [];
  private readonly stderr: string[] = [];
  private counter = 0;
  private joining = "";
  private readonly decoder = new ChunkDecoder();
  private slashTail: Promise<unknown> = Promise.resolve();
  private readyWait: { resolve(f: Frame): void; reject(e: RpcError): void } | null = null;

  constructor(procId: string, transport: AgentTransport = nativeTransport, hooks: ClientHooks = {}) {
    this.procId = procId;
    this.transport = transport;
    this.hooks = hooks;
  }

  private now(): number {
    return this.hooks.now ? this.hooks.now() : Date.now();
  }

  get reassemblyLimit(): number {
    return this.decoder.limit;
  }

  /** Starts the process and resolves with its ready frame. */
  async start(args: Omit<SpawnArgs, "procId"> & { procId?: string }): Promise<Frame> {
    const started = this.now();
    const ready = new Promise<Frame>((resolve, reject) => {
      this.readyWait = { resolve, reject };
    });
    ready.catch(() => {});
    const timer = setTimeout(() => {
      this.readyWait?.reject(new RpcError(T.notReady(READY_TIMEOUT_MS / 1000)));
      this.readyWait = null;
    }, READY_TIMEOUT_MS);
    try {
      const spawned = this.transport.spawn({ ...args, procId: this.procId }, (ev) => this.receive(ev)).catch((err: unknown) => Promise.reject(new RpcError(errorText(err))));
      // The time limit and an early exit also end a spawn that never answers;
      // a ready frame before the reply still waits for the reply (and its pid).
      const failed = ready.then(() => new Promise<never>(() => {}));
      const reply = await Promise.race([spawned, failed]);
      if (reply !== null && typeof reply === "object" && typeof (reply as { pid?: unknown }).pid === "number") {
        this.pid = (reply as { pid: number }).pid;
      }
      const frame = await ready;
      this.readyFrame = frame;
      this.hooks.log?.("info", "engine", "engine.ready", { proc: this.procId, pid: this.pid, ms: Math.round(this.now() - started) });
      if (typeof frame.maxReassembledFrameBytes === "number") this.decoder.limit = frame.maxReassembledFrameBytes;
      const versions = frame.supportedProtocolVersions;
      if (Array.isArray(versions) && versions.includes(2)) {
        await this.request("negotiate_protocol", { protocolVersion: 2 });
        this.protocolVersion = 2;
      }
      return frame;
    } finally {
      clearTimeout(timer);
      this.readyWait = null;
    }
  }

  /** Sends a request and resolves with the `data` of its response. */
  request<K extends RequestType>(type: K, params?: ParamsOf<K>): Promise<ReplyOf<K>>;
  request(type: string, params?: Record<string, unknown>): Promise<unknown>;
  request(type: string, params: Record<string, unknown> = {}): Promise<unknown> {
    if (this.exited) return Promise.reject(new RpcError(this.exitMessage()));
    this.counter += 1;
    const id = `${type}-${this.counter}`;
    const body: Record<string, unknown> = { id, type };
    for (const [k, v] of Object.entries(params)) if (k !== "id" && k !== "type") body[k] = v;
    const line = JSON.stringify(body);
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { type, startedAt: this.now(), resolve, reject });
      this.transport.write(this.procId, line).catch((err: unknown) => {
        if (this.waiting.delete(id)) reject(new RpcError(errorText(err)));
      });
    });
  }

  /** Writes one frame as a line (dialog answers); no response is expected. */
  async send(frame: Record<string, unknown>): Promise<void> {
    await this.transport.write(this.procId, JSON.stringify(frame));
  }

  /** Runs a slash command after the ones queued before it; resolves with its output. */
  slash(text: string): Promise<string> {
    const run = async (): Promise<string> => {
      const out: string[] = [];
      const off = this.onFrame((f) => {
        if (f.type === "command_output" && typeof f.text === "string") out.push(f.text);
      });
      try {
        await this.request("prompt", { message: text });
      } finally {
        off();
      }
      return out.join("\n");
    };
    const result = this.slashTail.then(run, run);
    this.slashTail = result.catch(() => {});
    return result;
  }

  onFrame(listener: FrameListener): () => void {
    this.frameListeners.push(listener);
    return () => {
      const i = this.frameListeners.indexOf(listener);
      if (i >= 0) this.frameListeners.splice(i, 1);
    };
  }

  onExit(listener: ExitListener): () => void {
    this.exitListeners.push(listener);
    return () => {
      const i = this.exitListeners.indexOf(listener);
      if (i >= 0) this.exitListeners.splice(i, 1);
    };
  }

  async kill(): Promise<void> {
    await this.transport.kill(this.procId);
  }

  stderrTail(): string {
    return this.stderr.join("\n");
  }

  exitMessage(): string {
    const head = T.exited(this.exitCode);
    return this.stderr.length ? `${head}\n${this.stderrTail()}` : head;
  }

  /** One message of the onEvent channel, in arrival order. */
  receive(ev: EngineEvent): void {
    switch (ev.type) {
      case "part":
        this.joining += ev.text;
        return;
      case "stdout": {
        const text = (this.joining + ev.line).trim();
        this.joining = "";
        if (text === "") return;
        let value: unknown;
        try {
          value = JSON.parse(text);
        } catch {
          this.dispatch(frameError(T.stdoutNotJson(text.slice(0, 200))));
          return;
        }
        if (!isFrame(value)) return;
        for (const f of this.decoder.push(value)) this.dispatch(f);
        return;
      }
      case "stderr":
        this.stderr.push(ev.line);
        if (this.stderr.length > STDERR_KEEP) this.stderr.splice(0, this.stderr.length - STDERR_KEEP);
        return;
      default:
        this.handleExit(typeof (ev as { code?: unknown }).code === "number" ? (ev as { code: number }).code : null);
    }
  }

  private dispatch(frame: Frame): void {
    if (frame.type === "ready") {
      this.readyWait?.resolve(frame);
      return;
    }
    if (frame.type === "response" && typeof frame.id === "string") {
      const w = this.waiting.get(frame.id);
      if (w) {
        this.waiting.delete(frame.id);
        const ms = this.now() - w.startedAt;
        if (frame.success === false) {
          const message = frame.error == null ? T.unknownError : typeof frame.error === "string" ? frame.error : JSON.stringify(frame.error);
          this.hooks.requestStat?.(w.type, ms, false, message);
          w.reject(new RpcError(message, typeof frame.code === "string" ? frame.code : undefined));
        } else {
          this.hooks.requestStat?.(w.type, ms, true);
          w.resolve(frame.data);
        }
        return;
      }
    }
    // Failures are reported after every subscriber has seen the frame.
    const failures: string[] = [];
    for (const listener of [...this.frameListeners]) {
      try {
        listener(frame);
      } catch (err) {
        this.hooks.log?.("warn", "rpc", "rpc.listener.failed", { proc: this.procId, type: frame.type, error: errorText(err) });
        failures.push(errorText(err));
      }
    }
    if (frame.type !== "rpc_frame_error") for (const f of failures) this.dispatch(frameError(T.listenerFailed(frame.type, f)));
  }

  private handleExit(code: number | null): void {
    this.exited = true;
    this.exitCode = code;
    const message = this.exitMessage();
    this.readyWait?.reject(new RpcError(message));
    this.readyWait = null;
    const waiting = [...this.waiting.values()];
    this.waiting.clear();
    for (const w of waiting) w.reject(new RpcError(message));
    const tail = this.stderrTail();
    for (const l of [...this.exitListeners]) l(code, tail);
  }
}

/**
 * The requests a conversation engine of the pool receives after its start,
 * each awaited in order; a failure of any of them is ignored.
 */
export async function configureConversationEngine(client: EngineClient): Promise<void> {
  for (const [type, params] of ENGINE_SETUP_REQUESTS) {
    try {
      await client.request(type, params as Record<string, unknown>);
    } catch {
      // An agent without one of these features still serves the conversation.
    }
  }
}
