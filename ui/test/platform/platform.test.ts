import fs from "node:fs";
import path from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import { IpcChannel, invoke, isInApp, type KestrunBootstrap } from "../../src/platform/bridge";
import { call, COMMAND_NAMES } from "../../src/platform/commands";
import { onEvent } from "../../src/platform/events";
import { EngineClient } from "../../src/rpc/client";

function install() {
  let nextId = 7;
  const channels = new Map<number, { onmessage: ((m: unknown) => void) | null }>();
  const k = {
    windowLabel: "main",
    invoke: vi.fn(async (_cmd: string, _args?: unknown): Promise<unknown> => null),
    invokeRaw: vi.fn(async () => null),
    Channel: class {
      id = nextId++;
      onmessage: ((m: unknown) => void) | null = null;
      constructor() {
        channels.set(this.id, this);
      }
      close() {
        channels.delete(this.id);
      }
    },
    listen: vi.fn(() => () => {}),
    once: vi.fn(() => () => {}),
    emit: vi.fn(),
    emitTo: vi.fn(),
    localFileUrl: (p: string) => `kestrun-file://${p}`,
    window: {},
  } satisfies KestrunBootstrap;
  (globalThis as { window?: unknown }).window = { __KESTRUN__: k };
  return { k, channels };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("platform layer", () => {
  it("lists the native table's commands, each once", () => {
    // The native table (src/commands/table.hpp): one {"name", Mode::...} line per command.
    const table = fs.readFileSync(path.join(__dirname, "..", "..", "..", "src", "commands", "table.hpp"), "utf8");
    const native = [...table.matchAll(/^\s*\{"([a-z_]+)", Mode::[a-z]+\},/gm)].map((m) => m[1]);
    const count = /kCommandCount = (\d+);/.exec(table)?.[1];
    expect(native).toHaveLength(Number(count));
    expect(new Set(COMMAND_NAMES).size).toBe(COMMAND_NAMES.length);
    expect([...COMMAND_NAMES].sort()).toEqual([...native].sort());
  });

  it("types calls by name: no-argument commands take none, results carry their record", async () => {
    const { k } = install();
    k.invoke.mockResolvedValueOnce({ banner: false });
    const caps: { banner: boolean } = await call("notify_caps");
    expect(caps.banner).toBe(false);
    expect(k.invoke).toHaveBeenCalledWith("notify_caps", {});
    // @ts-expect-error log_append takes a raw body, not named arguments
    void (() => call("log_append", {}));
    // @ts-expect-error fs_read needs its path
    void (() => call("fs_read", {}));
  });

  it("knows whether it runs in the application and says so when not", async () => {
    expect(isInApp()).toBe(false);
    await expect(invoke("brel_paths")).rejects.toThrow("Esta página só funciona dentro do aplicativo Kestrun.");
    install();
    expect(isInApp()).toBe(true);
  });

  it("passes channels as their marker and rejects with the command's text", async () => {
    const { k, channels } = install();
    const got: unknown[] = [];
    const ch = new IpcChannel((m) => got.push(m));
    await call("fs_watch", { root: "/w", onEvent: ch });
    expect(k.invoke).toHaveBeenCalledWith("fs_watch", { root: "/w", onEvent: { __kestrunChannel: 7 } });
    channels.get(7)!.onmessage!({ kind: "modify", paths: ["/w/a"] });
    expect(got).toEqual([{ kind: "modify", paths: ["/w/a"] }]);
    k.invoke.mockRejectedValueOnce("invalid args `path` for command `fs_read`: command fs_read missing required key path");
    await expect(invoke("fs_read", {})).rejects.toThrow("invalid args `path` for command `fs_read`");
  });

  it("hands event payloads to typed listeners", async () => {
    const { k } = install();
    const levels: number[] = [];
    await onEvent("voice:level", (p) => levels.push(p.level));
    const [[name, handler]] = k.listen.mock.calls as unknown as [[string, (e: { event: string; payload: unknown }) => void]];
    expect(name).toBe("voice:level");
    handler({ event: "voice:level", payload: { level: 0.25 } });
    expect(levels).toEqual([0.25]);
  });

  it("drives an agent through brel_spawn, its channel and brel_write by default", async () => {
    const { k, channels } = install();
    k.invoke.mockImplementation(async (cmd: string) => (cmd === "brel_spawn" ? { pid: 9 } : null));
    const client = new EngineClient("conv-1");
    const start = client.start({ cwd: "/w" });
    await vi.waitFor(() => expect(k.invoke).toHaveBeenCalled());
    const [, spawnArgs] = k.invoke.mock.calls[0]!;
    expect(spawnArgs).toEqual({ cwd: "/w", procId: "conv-1", onEvent: { __kestrunChannel: 7 } });
    channels.get(7)!.onmessage!({ type: "stdout", line: '{"type":"ready"}' });
    await start;
    expect(client.pid).toBe(9);
    void client.request("abort");
    await vi.waitFor(() => expect(k.invoke).toHaveBeenCalledWith("brel_write", { procId: "conv-1", line: '{"id":"abort-1","type":"abort"}' }));
  });

  it("lets go of an agent's channel once the agent has ended or could not start", async () => {
    const { k, channels } = install();
    k.invoke.mockImplementation(async (cmd: string, args?: unknown) => {
      if (cmd !== "brel_spawn") return null;
      if ((args as { procId: string }).procId === "missing") throw "brel não encontrado";
      return { pid: 9 };
    });
    const exits: (number | null)[] = [];
    const client = new EngineClient("conv-1");
    client.onExit((code) => exits.push(code));
    const start = client.start({ cwd: "/w" });
    await vi.waitFor(() => expect(channels.size).toBe(1));
    const [id, channel] = [...channels][0]!;
    channel.onmessage!({ type: "stdout", line: '{"type":"ready"}' });
    await start;
    channel.onmessage!({ type: "stderr", line: "bye" });
    expect(channels.has(id)).toBe(true);
    channel.onmessage!({ type: "exit", code: 3 });
    expect(exits).toEqual([3]);
    expect(channels.size).toBe(0);

    await expect(new EngineClient("missing").start({ cwd: "/w" })).rejects.toThrow("brel não encontrado");
    expect(channels.size).toBe(0);
  });
});
