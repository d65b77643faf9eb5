import { vi } from "vitest";
import type { AgentTransport } from "../src/rpc/client";
import type { EngineEvent } from "../src/platform/engine-events";
import { UiLogger } from "../src/log/logger";
import type { ToolRow } from "../src/platform/commands";

/** A transport whose process is driven by the test. */
export function mockTransport(spawnReply: unknown = { pid: 42 }) {
  let onEvent: ((ev: EngineEvent) => void) | undefined;
  const writes: Record<string, unknown>[] = [];
  const transport = {
    spawn: vi.fn(async (_args: unknown, cb: (ev: EngineEvent) => void) => {
      onEvent = cb;
      return spawnReply;
    }),
    write: vi.fn(async (_procId: string, line: string) => {
      writes.push(JSON.parse(line) as Record<string, unknown>);
      return null;
    }),
    kill: vi.fn(async () => null),
  } satisfies AgentTransport;
  const emit = (ev: EngineEvent) => {
    if (!onEvent) throw new Error("spawn was not called");
    onEvent(ev);
  };
  return {
    transport,
    writes,
    emit,
    frame: (f: Record<string, unknown>) => emit({ type: "stdout", line: JSON.stringify(f) }),
    respond: (id: unknown, rest: Record<string, unknown>) => emit({ type: "stdout", line: JSON.stringify({ type: "response", id, ...rest }) }),
  };
}

export const tick = async (n = 5) => {
  for (let i = 0; i < n; i++) await Promise.resolve();
};

/** Base64 of a UTF-8 text. */
export const b64 = (text: string | Uint8Array) => Buffer.from(typeof text === "string" ? Buffer.from(text, "utf8") : text).toString("base64");

/** A logger that sends nothing to the native side (or only to `sender`) and flushes on fake timers. */
export function quietLog(sender?: (text: string) => Promise<unknown>): UiLogger {
  return new UiLogger({ now: () => Date.now(), sender: () => sender, requestFrame: (cb) => setTimeout(cb, 16), idle: (cb) => setTimeout(cb, 0) });
}

/** A tool's status row, not installed, with `extra` over it. */
export function toolRow(id: string, extra: Partial<ToolRow> = {}): ToolRow {
  return {
    id,
    name: id.toUpperCase(),
    purpose: "p",
    license: "MIT",
    source: "https://example.test",
    version: "1.0.0",
    installed: false,
    needsRestart: false,
    thirdParty: false,
    ...extra,
  };
}
