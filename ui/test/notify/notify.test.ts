import { beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../../src/app/app";
import { NotifyClient, type NotifyPort } from "../../src/notify/client";
import { cut, nativeArgs, plainText, questionItem, formatCost, formatTokens, type NotifyItem } from "../../src/notify/items";
import { route } from "../../src/notify/routing";
import { PREF_DEFAULTS } from "../../src/state/prefs";
import type { PendingQuestion } from "../../src/rpc/dialogs";
import { newTab } from "../../src/state/tab";
import { eachTestOnFakeTimers, type FakeAgent, installNative, settle, uninstallNative } from "../native";
import { quietLog } from "../helpers";

/** A double of the notification commands and the forwarded events. */
function fakePort(banner = true) {
  const handlers = new Map<string, (p: unknown) => void>();
  const sent: { cmd: string; args: unknown[] }[] = [];
  const port: NotifyPort = {
    caps: vi.fn(async () => ({ banner })),
    push: vi.fn(async (...args: unknown[]) => void sent.push({ cmd: "push", args })),
    native: vi.fn(async (...args: unknown[]) => void sent.push({ cmd: "native", args })),
    dismiss: vi.fn(async (...args: unknown[]) => void sent.push({ cmd: "dismiss", args })),
    feedback: vi.fn(async (...args: unknown[]) => void sent.push({ cmd: "feedback", args })),
    listen: vi.fn(async (name: string, h: (p: unknown) => void) => {
      handlers.set(name, h);
      return () => handlers.delete(name);
    }) as NotifyPort["listen"],
  };
  const items = (cmd = "push") => sent.filter((s) => s.cmd === cmd).map((s) => s.args[0] as NotifyItem);
  const fire = (name: string, payload: unknown) => handlers.get(name)!(payload);
  return { port, sent, items, fire, feedback: () => sent.filter((s) => s.cmd === "feedback").map((s) => s.args[0]) };
}

let n = 0;
async function setup(opts: { focused?: boolean; banner?: boolean } = {}) {
  const native = installNative();
  const log = quietLog();
  const app = new App({ log, newId: () => `tab-${++n}` });
  app.pool.home = "/home/u";
  app.store.paths.value = native.table.brel_paths as never;
  const fake = fakePort(opts.banner ?? true);
  const focusMain = vi.fn(async () => {});
  const openModelPicker = vi.fn();
  const client = new NotifyClient({
    store: app.store,
    conversations: app.conversations,
    port: fake.port,
    log,
    focused: () => opts.focused ?? false,
    theme: () => ({ scheme: "dark" }),
    focusMain,
    openModelPicker,
  });
  await client.start();
  const conv = app.conversations;
  const open = async (cwd = "/work/proj") => {
    const tab = conv.open({ cwd, title: "Refatorar" });
    await settle();
    const agent = native.agents.find((a) => a.procId === conv.engineOf(tab.id)!.procId)!;
    return { tab, agent };
  };
  return { native, app, conv, fake, client, open, focusMain, openModelPicker };
}

const emit = async (agent: FakeAgent, ...frames: Record<string, unknown>[]) => {
  for (const f of frames) agent.emit(f);
  await settle(300);
};

const user = (text: string) => ({ type: "message_end", messageId: "u1", message: { role: "user", content: [{ type: "text", text }], timestamp: 1 } });
const reply = (text: string, usage?: Record<string, unknown>) => ({
  type: "message_end",
  messageId: "a1",
  message: { role: "assistant", model: "m1", content: [{ type: "text", text }], ...(usage ? { usage } : {}) },
});

eachTestOnFakeTimers();
beforeEach(() => {
  n = 0;
});

describe("items from frame sequences", () => {
  it.each([
    {
      name: "a finished task",
      frames: [
        { type: "agent_start" },
        user("faça"),
        reply("**Feito**: mudei `a.ts`.\n\n```ts\nx()\n```", { totalTokens: 12345, cost: { total: 0.125 } }),
        { type: "agent_end" },
        { type: "session_settled" },
      ],
      expected: { kind: "done", label: "Tarefa concluída", body: "Feito: mudei a.ts. [código]", reply: true, sticky: undefined, actions: undefined },
    },
    {
      name: "a settle without a started turn",
      frames: [{ type: "session_settled" }],
      expected: undefined,
    },
    {
      name: "a failed turn of kind limit",
      frames: [{ type: "agent_start" }, { type: "prompt_result", status: "error", error: { message: "429 rate limit reached" } }],
      expected: {
        kind: "error",
        label: "Limite atingido",
        body: "Limite de uso do provedor atingido 429 rate limit reached",
        sticky: true,
        reply: true,
        actions: ["Tentar de novo", "Trocar modelo", "Abrir"],
      },
    },
    {
      name: "a failed turn that then settles (no finished task besides the error)",
      frames: [{ type: "agent_start" }, { type: "prompt_result", status: "error", error: { message: "boom" } }, { type: "session_settled" }],
      expected: { kind: "error", label: "Erro na conversa", body: "boom", reply: true, actions: ["Tentar de novo", "Trocar modelo", "Abrir"] },
    },
    {
      name: "a failed turn of kind other",
      frames: [{ type: "agent_start" }, { type: "prompt_result", status: "error", error: { message: "boom" } }],
      expected: { kind: "error", label: "Erro na conversa", body: "boom", sticky: undefined, reply: true, actions: ["Tentar de novo", "Trocar modelo", "Abrir"] },
    },
    {
      name: "a tool approval with a confirm",
      frames: [{ type: "extension_ui_request", id: "q1", method: "confirm", title: "Allow tool: bash\nrm -rf build\nl2\nl3\nl4\nl5" }],
      expected: { kind: "permission", label: "Pedido de permissão", body: "Quer usar bash", detail: "rm -rf build\nl2\nl3\nl4", sticky: true, actions: ["Permitir", "Negar"] },
    },
    {
      name: "a question with a confirm",
      frames: [{ type: "extension_ui_request", id: "q2", method: "confirm", title: "Continuar?" }],
      expected: { kind: "question", label: "Pergunta do agente", body: "Continuar?", sticky: true, actions: ["Sim", "Não"] },
    },
    {
      name: "an input question without text",
      frames: [{ type: "extension_ui_request", id: "q3", method: "input" }],
      expected: { kind: "question", body: "O agente espera uma resposta.", actions: ["Responder"] },
    },
  ])("$name", async ({ frames, expected }) => {
    const { fake, open } = await setup();
    const { tab, agent } = await open();
    await emit(agent, ...frames);
    const items = fake.items();
    if (!expected) {
      expect(items).toEqual([]);
      return;
    }
    expect(items).toHaveLength(1);
    const item = items[0]!;
    const { actions, ...rest } = expected;
    expect(item).toMatchObject(Object.fromEntries(Object.entries(rest).filter(([, v]) => v !== undefined)));
    for (const [k, v] of Object.entries(rest)) if (v === undefined) expect(item).not.toHaveProperty(k);
    expect(item.actions?.map((a) => a.label)).toEqual(actions);
    expect(item.tabId).toBe(tab.id);
    expect(item.title).toBe("Refatorar");
    expect(item.id).toMatch(/^n-[0-9a-z]+-\d+$/);
    expect(item.seconds).toBe(6);
  });

  it("gives a finished task its meta and facts, and none while a question still waits", async () => {
    const { fake, open } = await setup();
    const { agent } = await open();
    await emit(agent, { type: "agent_start" }, user("faça"), reply("ok", { totalTokens: 12345, cost: { total: 0.125 } }), { type: "session_settled" });
    const done = fake.items()[0]!;
    expect(done.key).toMatch(/:done$/);
    expect(done.meta).toMatch(/ · proj$/);
    expect(done.facts).toEqual(
      expect.arrayContaining([
        { label: "Tokens", value: "12.3k" },
        { label: "Custo", value: "$0,13" },
        { label: "Pasta", value: "/work/proj" },
      ]),
    );
    await emit(agent, { type: "agent_start" }, { type: "extension_ui_request", id: "q", method: "input", title: "Nome?" }, { type: "session_settled" });
    expect(fake.items().map((i) => i.kind)).toEqual(["done", "question"]);
  });

  it("makes a sub-agent item only when a running sub-agent ends, and only when that kind is switched on", async () => {
    const { app, fake, open } = await setup();
    const { agent } = await open();
    const life = (status: string) => ({ type: "subagent_lifecycle", payload: { id: "s1", agent: "explorer", status, description: "olhar os testes" } });
    await emit(agent, life("running"), life("completed"));
    expect(fake.items()).toEqual([]);
    app.store.setPrefs({ notify: { ...PREF_DEFAULTS.notify, events: { ...PREF_DEFAULTS.notify.events, subagent: true } } });
    await emit(agent, { type: "subagent_lifecycle", payload: { id: "s2", agent: "explorer", status: "running" } });
    await emit(agent, { type: "subagent_lifecycle", payload: { id: "s2", agent: "explorer", status: "failed", lastIntent: "ler" } });
    expect(fake.items()).toMatchObject([{ kind: "subagent", label: "Subagente falhou", body: "s2 — ler", meta: "explorer", subagentId: "s2" }]);
  });

  it.each([
    ["app", "Terminou no terminal", "O outro brel terminou o turno."],
    ["windows", "Terminou no brel do Windows", "O outro brel terminou o turno."],
  ])("tells when a followed conversation of source %s ends its turn", async (source, label, body) => {
    const { app, fake } = await setup();
    const file = "/home/u/.brel/sessions/s.jsonl";
    app.store.sessions.value = [{ path: file, id: "s", cwd: "/work/x", title: "Fora", startedAt: 0, updatedAt: 0, sizeBytes: 0, source: source as "app", pinned: false }];
    const tab = newTab({ id: "f1", area: "code", cwd: "/work/x", sessionFile: file, title: "Fora" });
    app.store.tabs.value = [tab];
    await settle();
    app.store.updateTab("f1", (t) => ({ ...t, readOnly: true, external: { held: true, turnOpen: true, where: "terminal" } }));
    app.store.updateTab("f1", (t) => ({ ...t, external: { held: true, turnOpen: false, where: "terminal" } }));
    await settle();
    expect(fake.items()).toMatchObject([{ kind: "done", label, body, tabId: "f1", key: "f1:done" }]);
  });

  it("dismisses a question's item by key when it is answered elsewhere and when its tab closes", async () => {
    const { conv, fake, open } = await setup();
    const { tab, agent } = await open();
    await emit(agent, { type: "extension_ui_request", id: "q1", method: "confirm", title: "A?" }, { type: "extension_ui_request", id: "q2", method: "confirm", title: "B?" });
    conv.answer(tab.id, "q1", { confirmed: true });
    await settle();
    expect(fake.sent.filter((s) => s.cmd === "dismiss").map((s) => s.args[0])).toEqual([`${tab.id}:q1`]);
    conv.close(tab.id);
    await settle();
    expect(fake.sent.filter((s) => s.cmd === "dismiss").map((s) => s.args[0])).toEqual([`${tab.id}:q1`, `${tab.id}:q2`]);
  });
});

describe("item shapes", () => {
  const tab = newTab({ id: "t", area: "code", cwd: "/w/p", title: "T" }).state.peek();
  const q = (over: Partial<PendingQuestion>): PendingQuestion => ({ id: "q", method: "select", options: [], arrivedAt: 0, secret: false, ...over });
  const base = { id: "n-1-1", at: 0, seconds: 6 };

  it.each([
    [
      "permission, 3 options",
      { toolApproval: { tool: "bash" }, options: ["Allow", "Deny always", "Não agora"] },
      [
        ["Allow", undefined],
        ["Deny always", "danger"],
        ["Não agora", "danger"],
      ],
    ],
    ["permission, 4 options", { toolApproval: { tool: "bash" }, options: ["a", "b", "c", "d"] }, [["Ver pedido", undefined]]],
    ["question, 4 options", { options: ["a", "b", "c", "d"] }, [["Responder", "primary"]]],
    [
      "question, 2 options",
      { options: ["Cancelar", "Nota"] },
      [
        ["Cancelar", "danger"],
        ["Nota", undefined],
      ],
    ],
  ])("a select of %s", (_name, over, actions) => {
    const item = questionItem(base, tab, q(over as Partial<PendingQuestion>), true);
    expect(item.actions!.map((a) => [a.label, a.tone])).toEqual(actions);
  });

  it("shortens bodies and markdown, formats facts and joins desktop notification texts", () => {
    expect(plainText("# Título\n\n- um\n- [dois](http://x)\n\n```\ncode\n```", 180)).toBe("Título um dois [código]");
    const long = "x".repeat(300);
    expect(plainText(long)).toBe(`${"x".repeat(179)}…`);
    expect(cut("y".repeat(20_005), 20_001)).toHaveLength(20_001);
    expect([formatTokens(999), formatTokens(1500), formatCost(1.5)]).toEqual(["999", "1.5k", "$1,50"]);
    const item = questionItem(base, tab, q({ method: "confirm", toolApproval: { tool: "bash", details: "ls" } }), true);
    expect(nativeArgs(item)).toEqual({
      title: "Pedido de permissão · T",
      body: "Quer usar bash\nls",
      buttons: [
        ["Permitir", "confirm:yes"],
        ["Negar", "confirm:no"],
      ],
    });
  });
});

describe("routing", () => {
  const prefs = { ...PREF_DEFAULTS.notify };
  it.each([
    ["unfocused, defaults", {}, { focused: false, activeId: "t", bannerWindow: true }, { banner: true, native: false }],
    ["focused on the item's tab", {}, { focused: true, activeId: "t", bannerWindow: true }, { banner: false, native: false }],
    ["focused on the item's tab, whenFocused", { whenFocused: true }, { focused: true, activeId: "t", bannerWindow: true }, { banner: true, native: false }],
    ["focused on another tab", {}, { focused: true, activeId: "u", bannerWindow: true }, { banner: true, native: false }],
    ["banner off", { banner: false }, { focused: false, activeId: null, bannerWindow: true }, { banner: false, native: false }],
    ["native on", { native: true }, { focused: false, activeId: null, bannerWindow: true }, { banner: true, native: true }],
    ["no banner window", {}, { focused: false, activeId: null, bannerWindow: false }, { banner: false, native: true }],
    ["kind switched off", { events: { ...prefs.events, done: false } }, { focused: false, activeId: null, bannerWindow: true }, { banner: false, native: false }],
  ])("%s", (_name, over, ctx, expected) => {
    expect(route({ kind: "done", tabId: "t" }, { ...prefs, ...over }, ctx)).toEqual(expected);
  });

  it("sends the item with the theme and monitor to the banner, or as a desktop notification without a banner window", async () => {
    const a = await setup();
    const { agent } = await a.open();
    await emit(agent, { type: "agent_start" }, { type: "session_settled" });
    expect(a.fake.sent[0]).toMatchObject({ cmd: "push", args: [{ kind: "done" }, { scheme: "dark" }, "app"] });
    uninstallNative();
    const b = await setup({ banner: false });
    const second = await b.open();
    await emit(second.agent, { type: "agent_start" }, { type: "session_settled" });
    expect(b.fake.sent.map((s) => s.cmd)).toEqual(["native"]);
    expect(b.fake.sent[0]!.args[1]).toBe("Tarefa concluída · Refatorar");
  });
});

describe("what the banner forwards", () => {
  it("answers a pending question once; a second answer is told it was already answered", async () => {
    const { fake, open } = await setup();
    const { tab, agent } = await open();
    await emit(agent, { type: "extension_ui_request", id: "q1", method: "select", title: "Qual?", options: ["a", "b", "c", "d"] });
    const item = fake.items()[0]!;
    const command = { type: "answer", id: item.id, response: { value: "c" } };
    fake.fire("notify-command", { command, item });
    await settle();
    expect(agent.requests.find((r) => r.type === "extension_ui_response")).toMatchObject({ id: "q1", value: "c" });
    expect(tab.state.value.pending).toEqual([]);
    fake.fire("notify-command", { command, item });
    await settle();
    expect(fake.feedback()).toEqual([
      { type: "ack", id: item.id, command: "answer", ok: true },
      { type: "ack", id: item.id, command: "answer", ok: false, error: "Este pedido já foi respondido." },
    ]);
  });

  it.each([
    ["a reply", "  corrija também  ", true, undefined],
    ["an empty reply", "   ", false, "Mensagem vazia."],
  ])("sends %s as a new message and acks", async (_name, text, ok, error) => {
    const { fake, open } = await setup();
    const { agent } = await open();
    await emit(agent, { type: "agent_start" }, { type: "session_settled" });
    const item = fake.items()[0]!;
    fake.fire("notify-command", { command: { type: "reply", id: item.id, text }, item });
    await settle();
    expect(agent.requests.some((r) => r.type === "prompt" && r.message === "corrija também")).toBe(ok);
    expect(fake.feedback()).toEqual([{ type: "ack", id: item.id, command: "reply", ok, ...(error ? { error } : {}) }]);
  });

  it("tells a reply to a closed tab that the conversation was closed", async () => {
    const { conv, fake, open } = await setup();
    const { tab, agent } = await open();
    await emit(agent, { type: "agent_start" }, { type: "session_settled" });
    const item = fake.items()[0]!;
    conv.close(tab.id);
    fake.fire("notify-command", { command: { type: "reply", id: item.id, text: "oi" }, item });
    await settle();
    expect(fake.feedback()).toEqual([{ type: "ack", id: item.id, command: "reply", ok: false, error: "A conversa foi fechada." }]);
  });

  it("opens the item's tab, retries, opens the model picker and answers from a button", async () => {
    const { app, conv, fake, open, focusMain, openModelPicker } = await setup();
    const first = await open();
    const second = await open("/work/other");
    expect(app.store.activeId.value).toBe(second.tab.id);
    await emit(first.agent, { type: "agent_start" }, { type: "prompt_result", status: "error", error: { message: "boom" } });
    const item = fake.items()[0]!;
    fake.fire("notify-open", item);
    await settle();
    expect(app.store.activeId.value).toBe(first.tab.id);
    expect(focusMain).toHaveBeenCalled();
    conv.activate(second.tab.id);
    fake.fire("notify-action", { item, action: "retry" });
    await settle();
    expect(first.agent.requests.some((r) => r.type === "prompt" && r.message === "/retry")).toBe(true);
    fake.fire("notify-action", { item, action: "model" });
    await settle();
    expect(openModelPicker).toHaveBeenCalledWith(first.tab.id);
    expect(app.store.activeId.value).toBe(first.tab.id);
    await emit(first.agent, { type: "extension_ui_request", id: "q9", method: "confirm", title: "Allow tool: edit" });
    const ask = fake.items().find((i) => i.kind === "permission")!;
    fake.fire("notify-action", { item: ask, action: "confirm:yes" });
    await settle();
    expect(first.agent.requests.find((r) => r.type === "extension_ui_response")).toMatchObject({ id: "q9", confirmed: true });
  });

  it("acks a dictation asked while dictation is busy with false and its text", async () => {
    const native = installNative();
    const app = new App({ log: quietLog() });
    const fake = fakePort();
    const dictation = {
      start: vi.fn(async () => {
        throw new Error("O ditado já está em uso.");
      }),
      stop: vi.fn(async () => {}),
      cancel: vi.fn(async () => {}),
      onText: vi.fn(() => () => {}),
      onPhase: vi.fn(() => () => {}),
    };
    void native;
    const client = new NotifyClient({ store: app.store, conversations: app.conversations, port: fake.port, log: quietLog(), dictation });
    await client.start();
    const item = { id: "n-1-1", tabId: "t" } as NotifyItem;
    fake.fire("notify-command", { command: { type: "dictate", id: "n-1-1", op: "start" }, item });
    await settle();
    expect(fake.feedback()).toEqual([{ type: "ack", id: "n-1-1", command: "dictate", ok: false, error: "O ditado já está em uso." }]);
  });
});
