import { describe, expect, it } from "vitest";
import type { App } from "../../src/app/app";
import { settle } from "../native";
import { ask, fixtureTab, phone, phoneTestClock, setUp, T0 } from "../remote-double";

let app: App;

phoneTestClock();

/** Starts the page so that native events reach the application's remote handlers. */
function startPage(commands: Record<string, unknown> = {}) {
  setUp(commands);
  app = phone.app;
  const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>();
  phone.native.k.listen.mockImplementation(((name: string, h: (e: { event: string; payload: unknown }) => void) => {
    handlers.set(name, h);
    return () => {};
  }) as never);
  app.startPage();
  return (event: string, payload: unknown) => handlers.get(event)!({ event, payload });
}

describe("the phone's road, against doubles of the native events and commands", () => {
  it("hello, tabs, a new tab, a prompt, an approval answered from the phone, pushed rows, files, a terminal, and revocation", async () => {
    const device = { id: "d".repeat(64), name: "Pixel", pairedAt: T0, lastSeen: T0 + 5000 };
    const nativeEvent = startPage({
      remote_status: { enabled: true, running: true, hostName: "estudio", devices: [device], sessions: 1, error: null },
      remote_revoke: { enabled: true, running: true, hostName: "estudio", devices: [], sessions: 0, error: null },
    });
    await settle();
    let id = 100;
    const request = async (method: string, params?: unknown) => {
      const n = ++id;
      nativeEvent("remote:request", { id: n, session: 7, device, method, params: params ?? null });
      await settle(0);
      return phone.native.argsOf("remote_respond").find((a) => a.id === n) as { result?: Record<string, unknown>; error?: string };
    };
    nativeEvent("remote:sessions", [7]);

    expect((await request("hello", { protocol: 1, device: "Pixel" })).result).toMatchObject({ protocol: 1, host: "estudio" });
    expect((await request("tabs.list")).result).toEqual({ tabs: [] });

    const created = (await request("tab.new")).result!.tab as { id: string; title: string; status: string };
    expect(created.title).toBe("Nova conversa");
    await settle(100);
    const agent = phone.native.agents.at(-1)!;
    expect((await request("conversation.get", { tab: created.id })).result).toMatchObject({ items: [], more: false, pending: [] });

    expect((await request("prompt.send", { tab: created.id, text: "liste os arquivos" })).result).toEqual({});
    expect(agent.requests.find((r) => r.type === "prompt" && r.message === "liste os arquivos")).toBeDefined();

    // The agent asks to run a tool; the phone sees the dialog pushed and answers it.
    agent.emit({ type: "agent_start" });
    agent.emit({ type: "extension_ui_request", id: "ap1", method: "confirm", title: "Allow tool: bash\nls -la" });
    await settle(300);
    const pushed = phone.native.argsOf("remote_emit").filter((e) => e.event === "conversation.items");
    expect(pushed.at(-1)).toMatchObject({ session: 7, data: { tab: created.id, pending: [{ id: "ap1", method: "confirm", approval: true }] } });
    expect((await request("tabs.list")).result!.tabs).toMatchObject([{ id: created.id, waiting: "approval", pending: 1 }]);
    expect((await request("pending.answer", { tab: created.id, id: "ap1", value: true })).result).toEqual({});
    expect(agent.requests.find((r) => r.type === "extension_ui_response")).toMatchObject({ id: "ap1", confirmed: true });

    // The approved call runs: its row and its terminal reach the phone.
    agent.emit({ type: "tool_execution_start", toolCallId: "b1", toolName: "bash", args: { command: "ls -la" } });
    agent.emit({ type: "tool_execution_update", toolCallId: "b1", toolName: "bash", partialResult: { content: [{ type: "text", text: "total 0\n" }] } });
    await settle(300);
    const rows = phone.native
      .argsOf("remote_emit")
      .filter((e) => e.event === "conversation.items")
      .flatMap((e) => (e.data as { items: { id: string; kind: string }[] }).items);
    expect(rows.some((r) => r.kind === "tool" && r.id === "b1")).toBe(true);
    const summary = ((await request("tabs.list")).result!.tabs as { terminals?: { id: string }[] }[])[0]!;
    expect(summary.terminals).toMatchObject([{ id: "call:b1", kind: "call", status: "running" }]);
    const out = (await request("terminal.output", { tab: created.id, id: "call:b1" })).result!;
    expect(out).toMatchObject({ text: "total 0\n", reset: true });

    expect((await request("files.list")).result!.files).toHaveLength(1);

    // Revoking on the desktop: the store asks the native side and follows the device list it pushes.
    const store = app.remote.store;
    await store.load();
    expect(store.status.value?.devices).toHaveLength(1);
    await store.revoke(device.id);
    expect(phone.native.argsOf("remote_revoke")).toEqual([{ deviceId: device.id }]);
    expect(store.status.value?.devices).toEqual([]);
    nativeEvent("remote:devices", []);
    nativeEvent("remote:sessions", []);
    expect(app.remote.watches.live).toBe(false);
  });
});

describe("sub-agents for phones", () => {
  const SUB = { id: "s1", agent: "explorer", status: "completed", parentToolCallId: "c1", description: "Ler   o código do parser", lastIntent: "lendo", sessionFile: "/s/sub.jsonl" };

  it("shows a tool call's sub-agents and reads their rows from the session file without an engine", async () => {
    setUp({
      session_tail: {
        messages: [
          { role: "user", content: "leia", timestamp: T0 },
          { role: "assistant", content: [{ type: "text", text: "li tudo" }], timestamp: T0 + 1 },
        ],
        offset: 99,
        reset: false,
      },
    });
    app = phone.app;
    fixtureTab("t1", { subagents: { s1: SUB } });
    const got = (await ask("conversation.get", { tab: "t1" })).result as { items: { id: string; subagents?: unknown }[] };
    expect(got.items.find((i) => i.id === "c1")!.subagents).toEqual([{ id: "s1", agent: "explorer", title: "Ler o código do parser", status: "done", step: "lendo" }]);
    const sub = (await ask("subagent.items", { tab: "t1", id: "s1" })).result as { items: { kind: string; text: string }[]; more: boolean };
    expect(sub.more).toBe(false);
    expect(sub.items.map((i) => [i.kind, i.text])).toEqual([
      ["user", "leia"],
      ["assistant", "li tudo"],
    ]);
    expect(phone.native.argsOf("session_tail")).toEqual([{ path: "/s/sub.jsonl", offset: 0 }]);
    expect((await ask("subagent.items", { tab: "t1", id: "s1", before: "zz" })).error).toBe("Mensagem não encontrada na conversa do agente.");
    expect((await ask("subagent.items", { tab: "t1", id: null })).result).toEqual({ items: [], more: false });
  });

  it("knows a sub-agent listed only in a task call's progress", async () => {
    setUp();
    app = phone.app;
    fixtureTab("t1", {
      items: [{ kind: "tool", id: "k1", callId: "k1", at: T0, name: "task", status: "running", startedAt: T0, details: { progress: { s2: { id: "s2", status: "running" } } } }],
    });
    expect((await ask("subagent.items", { tab: "t1", id: "s2" })).result).toEqual({ items: [], more: false });
    expect((await ask("subagent.items", { tab: "t1", id: "s3" })).error).toBe("Agente não encontrado nesta conversa.");
  });

  it("says why when nothing of a sub-agent could be read", async () => {
    setUp({ session_tail: new Error("arquivo sumiu") });
    app = phone.app;
    fixtureTab("t1", { subagents: { s1: SUB } });
    expect((await ask("subagent.items", { tab: "t1", id: "s1" })).error).toBe("Não deu para ler a conversa do agente: arquivo sumiu");
  });

  it("pushes a watched sub-agent's new rows to its phone at most every 250 ms", async () => {
    let messages = [{ role: "user", content: "leia", timestamp: T0 }];
    setUp({ session_tail: () => ({ messages, offset: 1, reset: true }) });
    app = phone.app;
    fixtureTab("t1", { subagents: { s1: { ...SUB, status: "running" } } });
    app.remote.watches.setSessions([3]);
    await ask("subagent.items", { tab: "t1", id: "s1" }, 3);
    messages = [...messages, { role: "assistant", content: [{ type: "text", text: "achei" }], timestamp: T0 + 2 } as never];
    // The watcher reads a live sub-agent again every 2 s.
    await settle(2000);
    await settle(250);
    const pushes = phone.native.argsOf("remote_emit").filter((e) => e.event === "subagent.items");
    expect(pushes).toHaveLength(1);
    expect(pushes[0]).toMatchObject({ session: 3, data: { tab: "t1", id: "s1", items: [{ kind: "assistant", text: "achei" }] } });
  });
});
