// A fake native side for the interface's tests: `invoke` answers commands from
// a table, and brel_spawn starts a scripted agent that speaks the RPC protocol.
import { afterEach, beforeEach, vi } from "vitest";
import type { KestrunBootstrap } from "../src/platform/bridge";

type Handler = (args: Record<string, unknown>) => unknown;
type Reply = unknown | ((req: Record<string, unknown>, agent: FakeAgent) => unknown);

export class RpcFailure {
  constructor(readonly error: string) {}
}

export class FakeAgent {
  readonly requests: Record<string, unknown>[] = [];
  exited = false;
  /** Requests whose answer the test gives later, by type. */
  readonly held = new Map<string, (data: unknown) => void>();
  constructor(
    readonly procId: string,
    readonly args: Record<string, unknown>,
    private readonly channel: { onmessage: ((m: unknown) => void) | null },
    readonly replies: Record<string, Reply>,
  ) {}

  emit(frame: Record<string, unknown>): void {
    this.channel.onmessage?.({ type: "stdout", line: JSON.stringify(frame) });
  }

  exit(code: number | null = 0): void {
    if (this.exited) return;
    this.exited = true;
    this.channel.onmessage?.({ type: "exit", code });
  }

  get types(): string[] {
    return this.requests.map((r) => String(r.type));
  }

  receive(req: Record<string, unknown>): void {
    this.requests.push(req);
    if (req.type === "extension_ui_response" || this.exited) return;
    const type = String(req.type);
    const answer = (data: unknown) => {
      if (this.exited) return;
      if (data instanceof RpcFailure) this.emit({ type: "response", id: req.id, success: false, error: data.error });
      else this.emit({ type: "response", id: req.id, success: true, data });
    };
    let reply = type in this.replies ? this.replies[type] : DEFAULT_REPLIES[type];
    if (reply === HOLD) {
      this.held.set(type, answer);
      return;
    }
    if (typeof reply === "function") reply = (reply as (r: Record<string, unknown>, a: FakeAgent) => unknown)(req, this);
    queueMicrotask(() => answer(reply ?? {}));
  }
}

export const HOLD = Symbol("hold");

const DEFAULT_REPLIES: Record<string, Reply> = {
  get_session_lease: { held: [] },
  jobs_list: { jobs: [] },
  config_list: { settings: {} },
  get_available_models: { models: [] },
  prompt: (req: Record<string, unknown>, agent: FakeAgent) => {
    const m = String(req.message);
    if (m.startsWith("/move ")) agent.emit({ type: "command_output", text: `Moved to ${m.slice(6)}` });
    return {};
  },
};

export function installNative(commands: Record<string, Handler | unknown> = {}, agentReplies: Record<string, Reply> = {}) {
  let nextId = 1;
  let pid = 100;
  const channels = new Map<number, { onmessage: ((m: unknown) => void) | null }>();
  const agents: FakeAgent[] = [];
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const table: Record<string, Handler | unknown> = {
    brel_paths: { home: "/home/u", agentDir: "/a", sessionsDir: "/a/sessions", configYml: "", userMcpJson: "", appDataDir: "/d", chatRoot: "/home/u/.kestrun/chat" },
    app_state_load: null,
    setup_status: { done: true, appRoot: "/", windows: { found: false, root: "", agentDir: "" } },
    sessions_list: [],
    update_state: { phase: "idle" },
    fs_watch: { watchId: "w1" },
    ...commands,
  };
  const agentOf = (procId: unknown) => [...agents].reverse().find((a) => a.procId === procId);
  const invoke = vi.fn(async (cmd: string, rawArgs?: unknown): Promise<unknown> => {
    const args = (rawArgs ?? {}) as Record<string, unknown>;
    calls.push({ cmd, args });
    switch (cmd) {
      case "brel_spawn": {
        // A table entry that is an Error makes every start fail with its text.
        if (table.brel_spawn instanceof Error) throw table.brel_spawn.message;
        const ch = channels.get((args.onEvent as { __kestrunChannel: number }).__kestrunChannel)!;
        const agent = new FakeAgent(String(args.procId), args, ch, agentReplies);
        agents.push(agent);
        queueMicrotask(() => agent.emit({ type: "ready" }));
        return { pid: pid++ };
      }
      case "brel_write":
        agentOf(args.procId)?.receive(JSON.parse(String(args.line)) as Record<string, unknown>);
        return null;
      case "brel_kill":
        agentOf(args.procId)?.exit(null);
        return null;
    }
    const h = table[cmd];
    if (typeof h === "function") return await (h as Handler)(args);
    if (h instanceof Error) throw h.message;
    return h === undefined ? null : structuredClone(h);
  });
  const k = {
    windowLabel: "main",
    invoke,
    invokeRaw: vi.fn(async () => null),
    Channel: class {
      id = nextId++;
      onmessage: ((m: unknown) => void) | null = null;
      constructor() {
        channels.set(this.id, this);
      }
    },
    listen: vi.fn(() => () => {}),
    once: vi.fn(() => () => {}),
    emit: vi.fn(),
    emitTo: vi.fn(),
    localFileUrl: (p: string) => p,
    window: {},
  } satisfies KestrunBootstrap;
  (globalThis as { window?: unknown }).window = { __KESTRUN__: k };
  return {
    k,
    invoke,
    calls,
    agents,
    table,
    names: () => calls.map((c) => c.cmd),
    argsOf: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    /** The channel a command was given as `onEvent` (the i-th call of `cmd`). */
    channelOf: (cmd: string, i = 0) => {
      const c = calls.filter((x) => x.cmd === cmd)[i]!;
      return channels.get((c.args.onEvent as { __kestrunChannel: number }).__kestrunChannel)!;
    },
    watchChannel: (i = 0) => {
      const w = calls.filter((c) => c.cmd === "fs_watch")[i]!;
      return channels.get((w.args.onEvent as { __kestrunChannel: number }).__kestrunChannel)!;
    },
  };
}

export function uninstallNative(): void {
  delete (globalThis as { window?: unknown }).window;
}

/** Lets promises and zero-delay work settle under fake timers. */
export async function settle(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

/** Each test of the file runs on fake timers; the native double it installed goes after it. */
export function eachTestOnFakeTimers(): void {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    uninstallNative();
    vi.useRealTimers();
  });
}
