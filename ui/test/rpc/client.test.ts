import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EngineClient, configureConversationEngine, RpcError } from "../../src/rpc/client";
import type { Frame } from "../../src/rpc/messages";
import { mockTransport, tick } from "../helpers";

async function started(ready: Record<string, unknown> = {}) {
  const m = mockTransport();
  const log = vi.fn();
  const requestStat = vi.fn();
  const client = new EngineClient("p1", m.transport, { log, requestStat });
  const start = client.start({ cwd: "/w" });
  await tick();
  m.frame({ type: "ready", ...ready });
  return { m, client, start, log, requestStat };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("EngineClient output", () => {
  it("joins part pieces into one frame, trims, and ignores empty lines", async () => {
    const { m, client, start } = await started();
    await start;
    const frames: Frame[] = [];
    client.onFrame((f) => frames.push(f));
    const line = JSON.stringify({ type: "notice", message: "olá" });
    m.emit({ type: "part", text: "  " + line.slice(0, 5) });
    m.emit({ type: "part", text: line.slice(5, 12) });
    m.emit({ type: "part", text: line.slice(12, 20) });
    m.emit({ type: "stdout", line: line.slice(20) + "\r\n " });
    m.emit({ type: "stdout", line: "   " });
    expect(frames).toEqual([{ type: "notice", message: "olá" }]);
  });

  it("reports a non-JSON line with its first 200 characters and drops non-frames", async () => {
    const { m, client, start } = await started();
    await start;
    const frames: Frame[] = [];
    client.onFrame((f) => frames.push(f));
    m.emit({ type: "stdout", line: "x".repeat(250) });
    m.emit({ type: "stdout", line: "[1,2]" });
    m.emit({ type: "stdout", line: '{"type":3}' });
    m.emit({ type: "stdout", line: "42" });
    expect(frames).toEqual([{ type: "rpc_frame_error", error: `stdout não-JSON: ${"x".repeat(200)}` }]);
  });

  it("turns a throwing subscriber into a logged failure and a frame error for the others", async () => {
    const { m, client, start, log } = await started();
    await start;
    const seen: Frame[] = [];
    client.onFrame((f) => {
      if (f.type === "agent_start") throw new Error("quebrou");
    });
    client.onFrame((f) => seen.push(f));
    m.frame({ type: "agent_start" });
    expect(seen).toEqual([{ type: "agent_start" }, { type: "rpc_frame_error", error: "falha ao aplicar agent_start: quebrou" }]);
    expect(log).toHaveBeenCalledWith("warn", "rpc", "rpc.listener.failed", expect.objectContaining({ proc: "p1", type: "agent_start" }));
  });
});

describe("EngineClient start", () => {
  it("resolves with the ready frame, records the pid and stays at protocol 1 without versions", async () => {
    const { m, client, start, log } = await started({ hello: 1 });
    await expect(start).resolves.toEqual({ type: "ready", hello: 1 });
    expect(client.pid).toBe(42);
    expect(client.protocolVersion).toBe(1);
    expect(m.writes).toEqual([]);
    expect(m.transport.spawn).toHaveBeenCalledWith({ cwd: "/w", procId: "p1" }, expect.any(Function));
    expect(log).toHaveBeenCalledWith("info", "engine", "engine.ready", expect.objectContaining({ proc: "p1", pid: 42 }));
  });

  it("negotiates version 2 and takes the reassembly limit from the ready frame", async () => {
    const { m, client, start } = await started({ supportedProtocolVersions: [1, 2], maxReassembledFrameBytes: 1000 });
    await tick();
    expect(m.writes).toEqual([{ id: "negotiate_protocol-1", type: "negotiate_protocol", protocolVersion: 2 }]);
    expect(client.protocolVersion).toBe(1);
    m.respond("negotiate_protocol-1", { success: true });
    await expect(start).resolves.toMatchObject({ type: "ready" });
    expect(client.protocolVersion).toBe(2);
    expect(client.reassemblyLimit).toBe(1000);
  });

  it("fails after 30 s without a ready frame", async () => {
    const m = mockTransport();
    const client = new EngineClient("p1", m.transport);
    const start = client.start({ cwd: "/w" });
    const outcome = expect(start).rejects.toThrow(new RpcError("brel não respondeu em 30s"));
    await vi.advanceTimersByTimeAsync(29_999);
    m.frame({ type: "agent_start" }); // anything but ready does not count
    await vi.advanceTimersByTimeAsync(1);
    await outcome;
  });

  it("fails after 30 s also when brel_spawn never answers", async () => {
    const m = mockTransport();
    m.transport.spawn.mockImplementationOnce(() => new Promise(() => {}));
    const start = new EngineClient("p1", m.transport).start({ cwd: "/w" });
    const outcome = expect(start).rejects.toThrow("brel não respondeu em 30s");
    await vi.advanceTimersByTimeAsync(30_000);
    await outcome;
  });

  it("fails with the spawn error text", async () => {
    const m = mockTransport();
    m.transport.spawn.mockRejectedValueOnce("processo 'p1' ainda está rodando");
    const client = new EngineClient("p1", m.transport);
    await expect(client.start({ cwd: "/w" })).rejects.toMatchObject({ name: "RpcError", message: "processo 'p1' ainda está rodando" });
  });

  it("fails with the exit message when the process ends before ready", async () => {
    const m = mockTransport();
    const client = new EngineClient("p1", m.transport);
    const start = client.start({ cwd: "/w" });
    await tick();
    m.emit({ type: "stderr", line: "config inválida" });
    m.emit({ type: "exit", code: 2 });
    await expect(start).rejects.toThrow("brel encerrou (código 2)\nconfig inválida");
  });
});

describe("EngineClient requests", () => {
  it("numbers ids per client, writes id and type first, and matches responses in any order", async () => {
    const { m, client, start, requestStat } = await started();
    await start;
    const a = client.request("get_state");
    const b = client.request("prompt", { message: "oi" });
    const c = client.request("get_state");
    await tick();
    expect(m.writes.map((w) => JSON.stringify(w))).toEqual(['{"id":"get_state-1","type":"get_state"}', '{"id":"prompt-2","type":"prompt","message":"oi"}', '{"id":"get_state-3","type":"get_state"}']);
    m.respond("get_state-3", { success: true, data: { n: 3 } });
    m.respond("prompt-2", { success: true });
    m.respond("get_state-1", { success: true, data: { n: 1 } });
    await expect(a).resolves.toEqual({ n: 1 });
    await expect(b).resolves.toBeUndefined();
    await expect(c).resolves.toEqual({ n: 3 });
    expect(requestStat).toHaveBeenCalledTimes(3);
  });

  it.each([
    [{ success: false, error: "modelo indisponível", code: "no_model" }, "modelo indisponível", "no_model"],
    [{ success: false, error: "ruim", code: 7 }, "ruim", undefined],
    [{ success: false }, "erro desconhecido", undefined],
    [{ success: false, error: null }, "erro desconhecido", undefined],
  ])("fails a request on success:false %j", async (response, message, code) => {
    const { m, client, start } = await started();
    await start;
    const r = client.request("abort");
    await tick();
    m.respond("abort-1", response);
    const err = await r.catch((e: unknown) => e);
    expect(err).toBeInstanceOf(RpcError);
    expect(err).toMatchObject({ name: "RpcError", message, code });
  });

  it("hands a response for an id no longer waiting to the subscribers", async () => {
    const { m, client, start } = await started();
    await start;
    const frames: Frame[] = [];
    client.onFrame((f) => frames.push(f));
    const r = client.request("abort");
    await tick();
    m.respond("abort-1", { success: true });
    m.respond("abort-1", { success: true });
    await r;
    expect(frames).toEqual([{ type: "response", id: "abort-1", success: true }]);
  });

  it("fails a request whose write fails, with that error", async () => {
    const { m, client, start } = await started();
    await start;
    m.transport.write.mockRejectedValueOnce("stdin já fechado");
    await expect(client.request("abort")).rejects.toMatchObject({ message: "stdin já fechado" });
  });

  it("fails every waiting request at exit with the last 40 stderr lines, and later ones at once", async () => {
    const { m, client, start } = await started();
    await start;
    const exits: [number | null, string][] = [];
    client.onExit((code, tail) => exits.push([code, tail]));
    const r1 = client.request("get_state");
    const r2 = client.request("prompt", { message: "x" });
    for (let i = 1; i <= 41; i++) m.emit({ type: "stderr", line: `linha ${i}` });
    m.emit({ type: "exit", code: null });
    const lines = Array.from({ length: 40 }, (_, i) => `linha ${i + 2}`).join("\n");
    const message = `brel encerrou (código ?)\n${lines}`;
    await expect(r1).rejects.toThrow(message);
    await expect(r2).rejects.toThrow(message);
    await expect(client.request("abort")).rejects.toThrow(message);
    expect(client.exited).toBe(true);
    expect(exits).toEqual([[null, lines]]);
  });
});

describe("EngineClient slash commands", () => {
  it("runs one at a time, collects command_output, and goes on after a failure", async () => {
    const { m, client, start } = await started();
    await start;
    const first = client.slash("/mcp reauth x");
    const second = client.slash("/move /tmp");
    const third = client.slash("/retry");
    await tick();
    expect(m.writes).toEqual([{ id: "prompt-1", type: "prompt", message: "/mcp reauth x" }]);
    m.frame({ type: "command_output", text: "abrindo" });
    m.frame({ type: "command_output", text: 5 });
    m.frame({ type: "command_output", text: "feito" });
    m.respond("prompt-1", { success: true });
    await expect(first).resolves.toBe("abrindo\nfeito");
    await tick();
    expect(m.writes.map((w) => w.id)).toEqual(["prompt-1", "prompt-2"]);
    m.respond("prompt-2", { success: false, error: "pasta não existe" });
    await expect(second).rejects.toThrow("pasta não existe");
    await tick();
    m.frame({ type: "command_output", text: "Tentando" });
    m.respond("prompt-3", { success: true });
    await expect(third).resolves.toBe("Tentando");
  });
});

describe("conversation engine set-up", () => {
  it("sends the three set-up requests in order, each awaited, ignoring failures", async () => {
    const { m, client, start } = await started();
    await start;
    const done = configureConversationEngine(client);
    await tick();
    expect(m.writes.map((w) => w.type)).toEqual(["set_subagent_subscription"]);
    m.respond("set_subagent_subscription-1", { success: false, error: "não suportado" });
    await tick();
    expect(m.writes.at(-1)).toEqual({ id: "set_event_filter-2", type: "set_event_filter", events: null, messageUpdates: "delta" });
    m.respond("set_event_filter-2", { success: true });
    await tick();
    expect(m.writes.at(-1)).toEqual({ id: "set_ask_dialog-3", type: "set_ask_dialog", enabled: true });
    m.respond("set_ask_dialog-3", { success: true });
    await expect(done).resolves.toBeUndefined();
  });
});
