import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { UiLogger, type LoggerEnv } from "../../src/log/logger";
import { batchLines, LineFormatter } from "../../src/log/format";
import { dialogAnswerFields, redactFields } from "../../src/log/redact";
import { tick } from "../helpers";

function logger() {
  const sent: string[] = [];
  const env: LoggerEnv = {
    now: () => Date.now(),
    sender: () => async (text: string) => {
      sent.push(text);
      return null;
    },
    requestFrame: (cb) => setTimeout(cb, 16),
    idle: (cb) => setTimeout(cb, 0),
  };
  const log = new UiLogger(env);
  const lines = () =>
    sent
      .join("")
      .split("\n")
      .filter(Boolean)
      .map((l) => JSON.parse(l) as Record<string, unknown>);
  return { log, sent, lines };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-03-01T10:00:00.250Z"));
});
afterEach(() => {
  vi.useRealTimers();
});

describe("redaction", () => {
  it.each([
    ["apiKey", "sk-123", "[redigido]"],
    ["accessToken", "abc", "[redigido]"],
    ["password", "hunter2", "[redigido]"],
    ["Authorization", "Bearer x", "[redigido]"],
    ["key", "k", "[redigido]"],
    ["clientSecret", 42, "[redigido]"],
    ["text", "doze letras!", "[12 caracteres]"],
    ["Prompt", "oi", "[2 caracteres]"],
    ["content", 7, "[redigido]"],
    ["error", "e".repeat(600), `${"e".repeat(500)}…`],
    ["error", "e".repeat(500), "e".repeat(500)],
    ["keyboard", "x", "x"],
    ["tab", 3, 3],
  ])("%s = %j → %j", (key, value, expected) => {
    expect(redactFields({ [key]: value })[key]).toEqual(expected);
  });

  it("keeps the same object when nothing changes and drops undefined in a changed copy", () => {
    const same = { tab: "t1", n: 1, gone: undefined };
    expect(redactFields(same)).toBe(same);
    expect(redactFields({ a: 1, gone: undefined, token: "x" })).toEqual({ a: 1, token: "[redigido]" });
  });

  it("hides the answer of a secret dialog entirely, not even its length", () => {
    expect(redactFields({ secret: true, value: "s3nha", answer: "s3nha", id: "q1" })).toEqual({
      secret: "[redigido]",
      value: "[redigido]",
      answer: "[redigido]",
      id: "q1",
    });
    expect(redactFields({ value: "visível" })).toEqual({ value: "visível" });
  });

  it("describes a dialog answer by its shape only", () => {
    const fields = dialogAnswerFields({ id: "q1", method: "input", secret: true }, { value: "s3nha" });
    expect(JSON.stringify(fields)).not.toContain("s3nha");
    expect(redactFields(fields)).toEqual({ id: "q1", method: "input", answerKeys: "value", secret: "[redigido]" });
  });
});

describe("line format and batches", () => {
  it("writes the fixed members first, leaves out reserved and undefined fields, NaN as null", () => {
    const f = new LineFormatter();
    const line = f.format({
      t: Date.now(),
      level: "info",
      area: "conv",
      message: "conv.turn",
      fields: { level: "x", message: "y", n: Number.NaN, ok: true, gone: undefined, s: 'a"b' },
    });
    expect(line).toMatch(/^\{"timestamp":"2026-03-01T\d\d:\d\d:00\.250[+-]\d\d:\d\d","level":"info","src":"ui","area":"conv","message":"conv.turn","n":null,"ok":true,"s":"a\\"b"\}$/);
  });

  it("cuts 100,000 characters of lines into two batches of at most 80,001, each ending in a newline", () => {
    const lines = Array.from({ length: 10 }, (_, i) => String(i).repeat(9_999));
    const batches = batchLines(lines);
    expect(batches).toHaveLength(2);
    expect(batches[0]!.length).toBeLessThanOrEqual(80_001);
    for (const b of batches) expect(b.endsWith("\n")).toBe(true);
    expect(batches.join("")).toBe(`${lines.join("\n")}\n`);
    expect(batchLines(["x".repeat(90_000), "y"])).toEqual([`${"x".repeat(90_000)}\n`, "y\n"]);
  });
});

describe("uiLog", () => {
  it("keeps 20 records per second per area and message and reports the rest as log.dropped", async () => {
    const { log, lines } = logger();
    for (let i = 0; i < 25; i++) log.info("engine", "engine.ready", { i });
    log.info("engine", "other");
    await log.flush();
    let got = lines();
    expect(got.filter((l) => l.message === "engine.ready")).toHaveLength(20);
    expect(got.filter((l) => l.message === "other")).toHaveLength(1);
    expect(got.at(-1)).toMatchObject({ level: "warn", area: "log", message: "log.dropped", event: "engine/engine.ready", count: 5 });
    vi.setSystemTime(Date.now() + 1000);
    log.info("engine", "engine.ready");
    await log.flush();
    got = lines();
    expect(got.at(-1)).toMatchObject({ message: "engine.ready" });
    expect(got.filter((l) => l.message === "log.dropped")).toHaveLength(1);
  });

  it("sends an error at once, info after the 2000 ms spacing, and 200 records at once", async () => {
    const { log, sent } = logger();
    log.info("a", "first");
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toHaveLength(1); // first flush of the page: no spacing to wait for
    log.info("a", "second");
    await vi.advanceTimersByTimeAsync(1500);
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(600);
    expect(sent).toHaveLength(2);
    log.error("a", "boom", new Error("ruim"));
    await tick();
    expect(sent).toHaveLength(3);
    expect(JSON.parse(sent[2]!)).toMatchObject({ level: "error", error: "Error: ruim" });
    for (let i = 0; i < 200; i++) log.info("a", `m${i}`);
    await tick();
    expect(sent).toHaveLength(4);
  });

  it("filters by level: warn drops info from the ring, off drops errors too", async () => {
    const { log, sent } = logger();
    log.setLevel("warn");
    log.info("a", "x");
    log.warn("a", "y");
    expect(log.recent().map((r) => r.message)).toEqual(["y"]);
    log.setLevel("off");
    log.error("a", "z");
    expect(log.level()).toBe("off");
    await log.flush();
    expect(sent.join("")).not.toContain('"z"');
  });

  it("cuts an error's stack to 2000, then to 500 and an ellipsis", () => {
    const { log } = logger();
    const err = new Error("x");
    err.stack = "s".repeat(3000);
    log.error("ui", "window.error", err);
    expect(log.recent()[0]!.fields!.stack).toBe(`${"s".repeat(500)}…`);
  });

  it("times, notifies subscribers once per frame and keeps the order across flushes", async () => {
    const { log, sent } = logger();
    const listener = vi.fn();
    log.subscribe(listener);
    const stop = log.time("boot", "boot.state", { tabs: 2 });
    vi.setSystemTime(Date.now() + 40);
    expect(stop({ sinceStart: 5 })).toBe(40);
    log.info("a", "b");
    await vi.advanceTimersByTimeAsync(20);
    expect(listener).toHaveBeenCalledTimes(1);
    expect(log.recent()[0]).toMatchObject({ message: "boot.state", fields: { tabs: 2, sinceStart: 5, ms: 40 } });
    const p1 = log.flush();
    log.info("a", "c");
    await Promise.all([p1, log.flush()]);
    expect(sent.map((s) => (s.match(/"message":"(\w[^"]*)"/g) ?? []).join())).toEqual(['"message":"boot.state","message":"b"', '"message":"c"']);
  });

  it("reports slow and failed requests and a summary per type after a minute", async () => {
    const { log } = logger();
    log.rpcTiming("get_state", 1200.4, true, "warm-1");
    log.rpcTiming("get_state", 10, true, "warm-1");
    log.rpcTiming("prompt", 5, false, "warm-1");
    await vi.advanceTimersByTimeAsync(60_000);
    const msgs = log.recent().map((r) => [r.message, r.fields]);
    expect(msgs).toEqual([
      ["rpc.slow", { type: "get_state", ms: 1200, proc: "warm-1" }],
      ["rpc.failed", { type: "prompt", ms: 5, proc: "warm-1" }],
      ["rpc.summary", { type: "get_state", count: 2, p50: 1200, p95: 1200, max: 1200 }],
      ["rpc.summary", { type: "prompt", count: 1, p50: 5, p95: 5, max: 5 }],
    ]);
  });
});

describe("uiLog inside the application", () => {
  it("sends 100,000 characters of lines as two raw log_append calls, in order", async () => {
    const { installNative, uninstallNative } = await import("../native");
    const native = installNative();
    try {
      const log = new UiLogger();
      for (let i = 0; i < 162; i++) log.info("stats", `stats.m${i}`, { error: "x".repeat(620) });
      await log.flush();
      const bodies = native.k.invokeRaw.mock.calls.map((c) => new TextDecoder().decode((c as unknown as [string, Uint8Array])[1]));
      expect(native.k.invokeRaw.mock.calls.map((c) => (c as unknown as [string])[0])).toEqual(["log_append", "log_append"]);
      const total = bodies.join("").length;
      expect(total).toBeGreaterThan(100_000);
      expect(bodies[0]!.length).toBeLessThanOrEqual(80_001);
      for (const b of bodies) expect(b.endsWith("\n")).toBe(true);
      const order = bodies
        .join("")
        .trim()
        .split("\n")
        .map((l) => (JSON.parse(l) as { message: string }).message);
      expect(order).toEqual(Array.from({ length: 162 }, (_, i) => `stats.m${i}`));
    } finally {
      uninstallNative();
    }
  });
});
