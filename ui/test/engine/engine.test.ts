import { beforeEach, describe, expect, it } from "vitest";
import { App } from "../../src/app/app";
import { sweepDecision, type SweepInput } from "../../src/engine/sweep";
import { eachTestOnFakeTimers, HOLD, installNative, RpcFailure, settle } from "../native";
import { quietLog } from "../helpers";

const READ_ONLY = 'Esta conversa está aberta no brel do terminal. O app não abre o mesmo arquivo: use "Continuar numa cópia no app".';

let n = 0;
function makeApp(native: ReturnType<typeof installNative>, home = "/home/u") {
  const log = quietLog();
  const app = new App({ log, newId: () => `tab-${++n}` });
  app.pool.home = home;
  app.store.paths.value = native.table.brel_paths as never;
  app.store.chatRoot.value = "/home/u/.kestrun/chat";
  return { app, log, conv: app.conversations, store: app.store };
}

eachTestOnFakeTimers();
beforeEach(() => {
  n = 0;
});

describe("engine pool", () => {
  it("hands the spare to the first new conversation, starts its own for the second, refills 1.5 s after the last take", async () => {
    const native = installNative();
    const { app, conv } = makeApp(native);
    app.pool.prewarm("/home/u");
    await settle();
    expect(native.agents).toHaveLength(1);
    const spare = native.agents[0]!;
    expect(spare.procId).toMatch(/^warm-[0-9a-z]+-1$/);
    expect(spare.types).toEqual(["set_subagent_subscription", "set_event_filter", "set_ask_dialog"]);

    const a = conv.open({ cwd: "/home/u" });
    await settle(1000);
    const b = conv.open({ cwd: "/home/u" });
    await settle();
    expect(conv.engineOf(a.id)?.procId).toBe(spare.procId);
    const own = conv.engineOf(b.id)!;
    expect(own.procId).toMatch(/^warm-/);
    expect(own.procId).not.toBe(spare.procId);
    expect(native.agents).toHaveLength(2);
    await settle(1499);
    expect(native.agents).toHaveLength(2);
    await settle(1);
    expect(native.agents).toHaveLength(3);
    expect(native.agents[2]!.args.cwd).toBe("/home/u");
    expect(app.pool.hasSpare()).toBe(true);
  });

  it("forgets a spare whose process exits and starts a fresh one on take", async () => {
    const native = installNative();
    const { app } = makeApp(native);
    app.pool.prewarm("/home/u");
    await settle();
    native.agents[0]!.exit(1);
    expect(app.pool.hasSpare()).toBe(false);
    const e = await app.pool.take("/w");
    expect(e.cwd).toBe("/w");
    expect(native.agents).toHaveLength(2);
  });
});

describe("opening a new conversation", () => {
  it.each([
    ["/home/u", null],
    ["/HOME/U/", null],
    ["/home/u///", null],
    ["/work/x", "/move /work/x"],
    ["/work/X/", "/move /work/X/"],
  ])("in %s sends %s", async (cwd, move) => {
    const native = installNative();
    const { app, conv } = makeApp(native);
    app.pool.prewarm("/home/u");
    await settle();
    const tab = conv.open({ cwd });
    await settle();
    const prompts = native.agents[0]!.requests.filter((r) => r.type === "prompt").map((r) => r.message);
    expect(prompts).toEqual(move ? [move] : []);
    expect(tab.state.value.status).toBe("idle");
    expect(tab.state.value.dormant).toBe(false);
  });

  it.each([
    ["a refusal", "Folder not found: /work/y", "Folder not found: /work/y"],
    ["no output", "", "Não foi possível abrir a pasta /work/y"],
  ])("fails when /move gives %s", async (_what, text, error) => {
    const native = installNative(
      {},
      {
        prompt: (_req: Record<string, unknown>, agent: { emit(f: Record<string, unknown>): void }) => {
          if (text) agent.emit({ type: "command_output", text });
          return {};
        },
      },
    );
    const { app, conv } = makeApp(native);
    app.pool.prewarm("/home/u");
    await settle();
    const tab = conv.open({ cwd: "/work/y" });
    await settle();
    expect(tab.state.value.status).toBe("error");
    expect(tab.state.value.lastError).toBe(error);
    expect(native.argsOf("brel_kill")).toHaveLength(1);
    expect(conv.engineOf(tab.id)).toBeUndefined();
  });

  it("marks the tab exited with the exit message when its engine ends, and starts a new one on the next send", async () => {
    const native = installNative();
    const { conv } = makeApp(native);
    const tab = conv.open({ cwd: "/home/u" });
    await settle();
    native.agents[0]!.emit({ type: "extension_ui_request", id: "q1", method: "confirm", title: "Ok?" });
    await settle(300);
    expect(tab.state.value.pending).toHaveLength(1);
    native.agents[0]!.exit(3);
    expect(tab.state.value.status).toBe("exited");
    expect(tab.state.value.lastError).toBe("brel encerrou (código 3)");
    expect(tab.state.value.pending).toEqual([]);
    const sent = conv.send(tab.id, "oi");
    await settle();
    await sent;
    const next = native.agents.find((a) => a.procId === conv.engineOf(tab.id)!.procId)!;
    expect(next).not.toBe(native.agents[0]);
    expect(next.requests.some((r) => r.type === "prompt" && r.message === "oi")).toBe(true);
    expect(tab.state.value.title).toBe("oi");
  });
});

describe("sending", () => {
  it("a message that could not be sent leaves the new conversation unnamed", async () => {
    const native = installNative({ brel_spawn: new Error("brel não encontrado") });
    const { conv } = makeApp(native);
    const tab = conv.open({ cwd: "/home/u" });
    await settle();
    await expect(conv.send(tab.id, "conserte o build")).rejects.toBeDefined();
    expect(tab.state.value).toMatchObject({ title: "Nova conversa", titlePending: true, sendPending: false });
  });
});

describe("opening a stored session", () => {
  const file = "/home/u/.kestrun/agent/sessions/p/abc.jsonl";
  const listing = { fs_list: [{ name: "abc.jsonl", path: file, isDir: false, size: 1, mtime: 1, ignored: false }] };
  const transcript = { session_transcript: { messages: [{ role: "user", content: "olá", timestamp: 1 }], offset: 10 } };

  it("starts dormant, reads its history when shown, and resumes on first use", async () => {
    const native = installNative({ ...listing, ...transcript });
    const { app, conv } = makeApp(native);
    app.pool.prewarm("/home/u");
    await settle();
    const tab = conv.open({ sessionFile: file, cwd: "/p" });
    await settle();
    expect(tab.state.value).toMatchObject({ dormant: true, status: "idle", title: "abc" });
    expect(tab.state.value.items.map((r) => r.kind)).toEqual(["user"]);
    await conv.wake(tab.id);
    await settle();
    const types = native.agents[0]!.types.slice(3);
    expect(types.slice(0, 5)).toEqual(["get_session_lease", "switch_session", "mcp_connect", "jobs_list", "get_state"]);
    expect(native.agents[0]!.requests.find((r) => r.type === "switch_session")).toMatchObject({ sessionPath: file });
    expect(types).not.toContain("prompt"); // a resumed session is never moved
  });

  it("opens read-only when another program holds the session, and refuses to send", async () => {
    const native = installNative({ ...listing, ...transcript }, { get_session_lease: { held: [file.toUpperCase()] } });
    const { conv } = makeApp(native);
    const tab = conv.open({ sessionFile: file, cwd: "/p" });
    await settle();
    await expect(conv.wake(tab.id)).rejects.toThrow(READ_ONLY);
    await settle();
    expect(tab.state.value.readOnly).toBe(true);
    expect(tab.state.value.external).toMatchObject({ held: true, where: "terminal" });
    expect(native.agents[0]!.types).not.toContain("switch_session");
    expect(native.argsOf("brel_kill")).toHaveLength(1);
    await expect(conv.send(tab.id, "oi")).rejects.toThrow(READ_ONLY);
    expect(native.agents).toHaveLength(1);
  });

  it("starts a new conversation in the folder when the session file was deleted", async () => {
    const native = installNative({ fs_list: [], session_transcript: new Error("gone") });
    const { app, conv } = makeApp(native);
    app.pool.prewarm("/home/u");
    await settle();
    const tab = conv.open({ sessionFile: file, cwd: "/p" });
    await conv.wake(tab.id);
    await settle();
    expect(tab.state.value.sessionFile).toBeUndefined();
    expect(tab.state.value.status).toBe("idle");
    expect(native.agents[0]!.types).not.toContain("switch_session");
    expect(native.agents[0]!.requests.filter((r) => r.type === "prompt").map((r) => r.message)).toEqual(["/move /p"]);
  });

  it("fails waiting requests when the tab closes before its engine is ready", async () => {
    const native = installNative({ ...listing, ...transcript }, { get_session_lease: HOLD });
    const { conv } = makeApp(native);
    const tab = conv.open({ sessionFile: file, cwd: "/p" });
    const req = conv.request(tab.id, "get_state");
    await settle();
    conv.close(tab.id);
    await expect(req).rejects.toThrow("A conversa foi fechada antes de o motor ficar pronto.");
    native.agents[0]!.held.get("get_session_lease")?.({ held: [] });
    await settle();
    expect(native.argsOf("brel_kill").length).toBeGreaterThan(0);
  });
});

describe("the sweep", () => {
  const base: SweepInput = { active: false, idleMs: 31_000, busy: false, recent: true, hasRows: true, hasSessionFile: true, hasEngine: true };
  it.each<[string, Partial<SweepInput>, string | undefined]>([
    ["active tab, however idle", { active: true, idleMs: 1e9 }, undefined],
    ["used 29 s ago", { idleMs: 29_000 }, undefined],
    ["busy", { busy: true, recent: false }, undefined],
    ["idle 31 s, among the 3 recent", {}, "engine"],
    ["not recent, rows and file", { recent: false }, "both"],
    ["not recent, no session file", { recent: false, hasSessionFile: false }, "engine"],
    ["not recent, no rows", { recent: false, hasRows: false }, "engine"],
    ["no engine, old", { recent: false, hasEngine: false }, "rows"],
    ["no engine, recent", { hasEngine: false }, undefined],
  ])("%s", (_name, patch, expected) => {
    expect(sweepDecision({ ...base, ...patch })).toBe(expected);
  });

  it("releases a background tab's engine after 30 s idle but keeps one with an open question", async () => {
    const native = installNative();
    const { conv, log } = makeApp(native);
    const a = conv.open({ cwd: "/home/u" });
    const b = conv.open({ cwd: "/home/u" });
    const c = conv.open({ cwd: "/home/u" });
    await settle();
    const engineOfB = native.agents.find((ag) => ag.procId === conv.engineOf(b.id)!.procId)!;
    engineOfB.emit({ type: "extension_ui_request", id: "q", method: "confirm", title: "?" });
    await settle(35_000);
    expect(conv.engineOf(a.id)).toBeUndefined();
    expect(a.state.value).toMatchObject({ dormant: true, status: "idle" });
    expect(conv.engineOf(b.id)).toBeDefined();
    expect(conv.engineOf(c.id)).toBeDefined(); // active
    expect(
      log
        .recent()
        .filter((r) => r.message === "engine.released")
        .map((r) => r.fields),
    ).toEqual([{ tab: a.id, action: "engine" }]);
  });
});

describe("the control engine", () => {
  it("starts in the home of brel_paths with --no-session and no set-up requests, and again after an exit", async () => {
    const native = installNative();
    const { app } = makeApp(native, "/preferred");
    await app.control.request("config_list");
    const ctl = native.agents[0]!;
    expect(ctl.procId).toBe("control");
    expect(ctl.args).toMatchObject({ cwd: "/home/u", extraArgs: ["--no-session"] });
    expect(ctl.types).toEqual(["config_list"]);
    expect(app.store.controlReady.value).toBe(true);
    ctl.exit(1);
    expect(app.store.controlReady.value).toBe(false);
    await app.control.request("get_available_models");
    expect(native.agents.map((a) => a.procId)).toEqual(["control", "control"]);
  });

  it("is asked for the lease of followed sessions and lifts read-only once the file is free", async () => {
    const file = "/home/u/.brel/agent/sessions/p/t.jsonl";
    let held = [file];
    const native = installNative(
      {
        session_tail: { messages: [], offset: 5, reset: false },
        fs_list: [{ name: "t.jsonl", path: file, isDir: false, size: 1, mtime: 1, ignored: false }],
        session_copy_to_app: { path: "/home/u/.kestrun/agent/sessions/p/t.jsonl" },
        session_transcript: { messages: [{ role: "user", content: "oi", timestamp: 1 }], offset: 5 },
      },
      { get_session_lease: () => ({ held }) },
    );
    const { app, conv } = makeApp(native);
    app.store.sessions.value = [{ path: file, id: "t", cwd: "/p", title: "", startedAt: 0, updatedAt: 0, sizeBytes: 1, source: "windows", pinned: false }];
    const tab = conv.open({ sessionFile: file });
    await settle();
    expect(native.names()).toContain("fs_watch");
    expect(native.argsOf("fs_watch")[0]).toMatchObject({ root: "/home/u/.brel/agent/sessions/p", recursive: false });
    expect(tab.state.value.readOnly).toBe(true);
    expect(tab.state.value.items).toHaveLength(1);
    held = [];
    await settle(3000);
    expect(native.argsOf("session_tail")).toEqual([{ path: file, offset: 5 }]);
    expect(tab.state.value.readOnly).toBe(false);
    native.watchChannel().onmessage?.({ kind: "modify", paths: [file] });
    await settle();
    expect(native.argsOf("session_tail")).toHaveLength(2);
    await conv.continueInAppCopy(tab.id);
    expect(tab.state.value.sessionFile).toBe("/home/u/.kestrun/agent/sessions/p/t.jsonl");
    expect(native.names()).toContain("fs_unwatch");
  });
});

describe("following a session another program writes", () => {
  it("appends what session_tail adds, and replaces the rows when its reply says reset", async () => {
    const file = "/home/u/.brel/agent/sessions/p/t.jsonl";
    const user = (content: string, timestamp: number) => ({ role: "user", content, timestamp });
    // The file grows, then is rewritten (compacted) by the other program.
    const tails = [
      { messages: [user("terceira", 3)], offset: 30, reset: false },
      { messages: [user("reescrita", 4)], offset: 12, reset: true },
    ];
    const native = installNative({
      session_transcript: { messages: [user("primeira", 1), user("segunda", 2)], offset: 20 },
      session_tail: () => tails.shift() ?? { messages: [], offset: 12, reset: false },
    });
    const { app, conv } = makeApp(native);
    app.store.sessions.value = [{ path: file, id: "t", cwd: "/p", title: "", startedAt: 0, updatedAt: 0, sizeBytes: 1, source: "windows", pinned: false }];
    const tab = conv.open({ sessionFile: file });
    await settle();
    const shown = () => JSON.stringify(tab.state.value.items);
    expect(tab.state.value.items).toHaveLength(2);

    native.watchChannel().onmessage?.({ kind: "modify", paths: [file] });
    await settle();
    expect(native.argsOf("session_tail")).toEqual([{ path: file, offset: 20 }]);
    expect(tab.state.value.items).toHaveLength(3);
    expect(shown()).toContain("terceira");

    native.watchChannel().onmessage?.({ kind: "modify", paths: [file] });
    await settle();
    expect(native.argsOf("session_tail")[1]).toEqual({ path: file, offset: 30 });
    expect(tab.state.value.items).toHaveLength(1);
    expect(shown()).toContain("reescrita");
    for (const gone of ["primeira", "segunda", "terceira"]) expect(shown()).not.toContain(gone);

    // Reading goes on from the rewritten file's offset.
    native.watchChannel().onmessage?.({ kind: "modify", paths: [file] });
    await settle();
    expect(native.argsOf("session_tail")[2]).toEqual({ path: file, offset: 12 });
    expect(tab.state.value.items).toHaveLength(1);
  });
});

describe("failures of background requests", () => {
  it("logs a failed get_state and still serves the tab", async () => {
    const native = installNative({}, { get_state: new RpcFailure("nope") });
    const { conv, log } = makeApp(native);
    const tab = conv.open({ cwd: "/home/u" });
    await settle();
    expect(tab.state.value.status).toBe("idle");
    expect(log.recent().some((r) => r.message === "conv.getState.failed")).toBe(true);
  });
});

describe("an engine that ends during its start", () => {
  it("shows the exit once and leaves the tab exited", async () => {
    const native = installNative({}, { switch_session: HOLD });
    const file = "/s/x.jsonl";
    native.table.fs_list = [{ name: "x.jsonl", path: file, isDir: false, size: 1, mtime: 1, ignored: false }];
    native.table.session_transcript = { messages: [], offset: 0 };
    const { conv } = makeApp(native);
    const tab = conv.open({ sessionFile: file, cwd: "/p" });
    const woke = conv.wake(tab.id);
    await settle();
    native.agents[0]!.exit(2);
    await expect(woke).rejects.toThrow("brel encerrou (código 2)");
    expect(tab.state.value.status).toBe("exited");
    expect(tab.state.value.items.filter((r) => r.kind === "notice")).toHaveLength(1);
  });
});

describe("day-one roads", () => {
  const file = "/home/u/.kestrun/agent/sessions/p/2026-01-01_abc.jsonl";
  const listing = { fs_list: [{ name: "2026-01-01_abc.jsonl", path: file, isDir: false, size: 1, mtime: 1, ignored: false }] };
  const transcript = { session_transcript: { messages: [{ role: "user", content: "olá", timestamp: 1 }], offset: 10 } };
  const summary = {
    path: file,
    id: "abc",
    cwd: "/p",
    title: "",
    startedAt: 1,
    updatedAt: 2,
    sizeBytes: 1,
    source: "app" as const,
    firstPrompt: "Conserte o build",
    pinned: false,
  };

  it("without an agent program: one clear message, the send fails so the text can stay, and a retry starts again", async () => {
    const native = installNative({ brel_spawn: new Error("brel não encontrado: brel ao lado do app ou KESTRUN_BREL_PATH") });
    const { conv } = makeApp(native);
    const tab = conv.open({ cwd: "/home/u" });
    await settle();
    const sent = conv.send(tab.id, "olá");
    await expect(sent).rejects.toThrow();
    await settle();
    const notices = tab.state.value.items.filter((r) => r.kind === "notice");
    expect(notices).toHaveLength(1);
    expect(notices[0]).toMatchObject({ level: "error" });
    expect((notices[0] as { text: string }).text).toMatch(/^O brel não está instalado/);
    expect(tab.state.value.status).toBe("error");
    const spawns = native.argsOf("brel_spawn").length;
    conv.retryStart(tab.id);
    await settle();
    expect(native.argsOf("brel_spawn").length).toBeGreaterThan(spawns);
  });

  it("titles a conversation opened from the list as the list does, and takes the agent's name and settings once resumed", async () => {
    const native = installNative({ ...listing, ...transcript }, { get_state: { model: { provider: "p", id: "m2" }, thinkingLevel: "high", sessionName: "Nome do agente", sessionFile: file } });
    const { app, conv } = makeApp(native);
    app.store.sessions.value = [summary];
    const fromList = conv.open({ sessionFile: file });
    expect(fromList.state.value.title).toBe("Conserte o build");
    conv.close(fromList.id);
    app.store.sessions.value = [];
    const bare = conv.open({ sessionFile: file, cwd: "/p" });
    expect(bare.state.value.title).toBe("2026-01-01_abc");
    await conv.wake(bare.id);
    await settle();
    expect(bare.state.value).toMatchObject({ title: "Nome do agente", model: { provider: "p", id: "m2" }, thinkingLevel: "high" });
  });

  it("shows the file's model and level while dormant, and what get_state says once the engine runs", async () => {
    const native = installNative(
      { ...listing, session_transcript: { ...transcript.session_transcript, model: "m1", thinkingLevel: "low" } },
      { get_state: { model: { provider: "p", id: "m1" }, thinkingLevel: "medium", sessionFile: file } },
    );
    const { conv } = makeApp(native);
    const tab = conv.open({ sessionFile: file, cwd: "/p" });
    await settle();
    expect(tab.state.value).toMatchObject({ model: { provider: "", id: "m1" }, thinkingLevel: "low" });
    await conv.wake(tab.id);
    await settle();
    expect(tab.state.value).toMatchObject({ model: { provider: "p", id: "m1" }, thinkingLevel: "medium" });
  });

  it("keeps a finished turn idle when the get_state written during it arrives after its end", async () => {
    const native = installNative({ ...listing, ...transcript }, { get_state: HOLD });
    const { conv } = makeApp(native);
    const tab = conv.open({ sessionFile: file, cwd: "/p" });
    await settle();
    const sent = conv.send(tab.id, "oi");
    await settle();
    await sent;
    const agent = native.agents[0]!;
    agent.emit({ type: "agent_start" });
    agent.emit({ type: "agent_end", isTerminal: true });
    agent.emit({ type: "session_settled" });
    await settle(100);
    expect(tab.state.value.status).toBe("idle");
    agent.held.get("get_state")?.({ isStreaming: true, sessionFile: file });
    await settle();
    expect(tab.state.value.status).toBe("idle");
  });

  it.each([
    [true, ["remove_queued_message", "abort_and_prompt"]],
    [false, ["remove_queued_message"]],
  ])("sends a queued steering message at once (removed: %s)", async (removed, types) => {
    const native = installNative({}, { remove_queued_message: { removed, images: [] } });
    const { conv } = makeApp(native);
    const tab = conv.open({ cwd: "/home/u" });
    await settle();
    const sending = conv.sendNow(tab.id, "agora");
    await settle();
    await sending;
    const agent = native.agents[0]!;
    expect(agent.types.filter((t) => t === "remove_queued_message" || t === "abort_and_prompt")).toEqual(types);
    expect(agent.requests.find((r) => r.type === "remove_queued_message")).toMatchObject({ message: "agora", queue: "steering" });
  });

  it("pins from the list at once and puts the mark back when the command fails", async () => {
    const pinned: unknown[] = [];
    const native = installNative({ session_set_pinned: (args: Record<string, unknown>) => (pinned.push(args), null), sessions_list: [{ ...summary, pinned: true }] });
    const { app } = makeApp(native);
    app.store.sessions.value = [summary];
    await app.setPinned(summary, true);
    expect(pinned).toEqual([{ id: "abc", source: "app", pinned: true }]);
    expect(app.store.sessions.value[0]!.pinned).toBe(true);

    native.table.session_set_pinned = new Error("no Windows brel folder");
    app.store.sessions.value = [summary];
    await expect(app.setPinned(summary, true)).rejects.toBeDefined();
    expect(app.store.sessions.value[0]!.pinned).toBe(false);
  });
});
