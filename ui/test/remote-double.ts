// A phone double: an application over the fake native side, with the phone
// API's requests sent through the same envelope the native events reach.
import { App } from "../src/app/app";
import { newTab, type TabModel } from "../src/state/tab";
import type { Row } from "../src/conversation/types";
import type { ImageCodec } from "../src/remote/images";
import { afterEach, beforeEach, vi } from "vitest";
import { installNative, settle, uninstallNative } from "./native";
import { quietLog } from "./helpers";

export const T0 = 1_700_000_000_000;
export const SHA = "a".repeat(64);

/** Decodes "W×H" texts; "encodes" by writing the size and quality it was asked for. */
export const jpegCalls: { width: number; height: number; quality: number }[] = [];
const fakeCodec: ImageCodec = {
  async decode(bytes) {
    const [w, h] = new TextDecoder().decode(bytes).split("x").map(Number);
    return { width: w!, height: h! };
  },
  async jpeg(_image, width, height, quality) {
    jpegCalls.push({ width, height, quality });
    return new TextEncoder().encode(`jpeg ${width}x${height}`);
  },
};
export const b64 = (s: string) => Buffer.from(s).toString("base64");

export const ROWS: Row[] = [
  { kind: "user", id: "u1", at: T0, text: "Arrume o **parser**", images: [{ mimeType: "image/png", data: b64("800x400") }] },
  {
    kind: "tool",
    id: "c1",
    callId: "c1",
    at: T0 + 500,
    name: "edit",
    args: { path: "src/parse.ts" },
    status: "done",
    startedAt: T0 + 500,
    endedAt: T0 + 900,
    resultText: "ok",
    details: { diff: "--- a\n+++ b\n@@ -1 +1,2 @@\n-old\n+new\n+more\n" },
  },
  {
    kind: "tool",
    id: "c2",
    callId: "c2",
    at: T0 + 950,
    name: "send_file",
    args: {},
    status: "done",
    startedAt: T0 + 950,
    endedAt: T0 + 960,
    details: { id: "F1", sha256: SHA, name: "r.pdf", size: 10, mime: "application/pdf" },
  },
  { kind: "assistant", id: "a1", at: T0 + 1000, text: "Pronto: veja `parse.ts`.", thinking: "pensei", model: "m1", streaming: false },
  { kind: "notice", id: "n1", at: T0 + 2000, level: "warning", text: "aviso" },
];

export const MODEL = { provider: "p", id: "m1", name: "Modelo 1", reasoning: true, efforts: ["low", "high", "bogus"] };

export const phone = {} as { native: ReturnType<typeof installNative>; app: App; nextRequest: number };

/** Each test runs on fake timers from ten seconds after T0; after it the phone's application and the native double go. */
export function phoneTestClock(): void {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(T0 + 10_000);
  });
  afterEach(() => {
    phone.app?.dispose();
    uninstallNative();
    vi.useRealTimers();
  });
}

export function fixtureTab(id: string, patch: Record<string, unknown> = {}): TabModel {
  const tab = newTab({ id, area: "code", cwd: "/home/u/proj", sessionFile: `/s/${id}.jsonl`, title: "Refatorar" });
  tab.state.value = { ...tab.state.value, items: [...ROWS], model: MODEL, thinkingLevel: "max", queue: { steering: ["  mude   isto "], followUp: ["depois"] }, ...patch };
  phone.app.store.tabs.value = [...phone.app.store.tabs.peek(), tab];
  return tab;
}

export function setUp(commands: Record<string, unknown> = {}, agentReplies: Record<string, unknown> = {}) {
  const native = (phone.native = installNative(
    {
      remote_status: { enabled: true, running: true, hostName: "estudio", devices: [], sessions: 1, error: null },
      update_state: { phase: "idle", current: "0.26.8" },
      shared_files_list: [{ id: "F1", sha256: SHA, name: "r.pdf", size: 10, mime: "application/pdf", createdAt: T0, sessionFile: "/s/t1.jsonl" }],
      session_last_messages: {},
      remote_emit: null,
      remote_respond: null,
      ...commands,
    },
    agentReplies as never,
  ));
  let n = 0;
  const app = (phone.app = new App({ log: quietLog(), newId: () => `tab-${++n}`, remote: { codec: fakeCodec, modelsWaitMs: 10 } }));
  phone.nextRequest ??= 0;
  app.pool.home = "/home/u";
  app.store.paths.value = native.table.brel_paths as never;
  app.store.models.value = [MODEL];
}

/** Sends one phone request through the envelope; resolves with what remote_respond got. */
export async function ask(method: string, params?: unknown, session = 1): Promise<{ id: number; result?: unknown; error?: string }> {
  const id = ++phone.nextRequest;
  const done = phone.app.remote.envelope.handle({ id, session, device: { id: "d1", name: "Pixel", pairedAt: T0, lastSeen: null }, method, params: params as never });
  await settle();
  await done;
  return phone.native.argsOf("remote_respond").find((a) => a.id === id) as { id: number; result?: unknown; error?: string };
}
