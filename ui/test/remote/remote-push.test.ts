import { describe, expect, it } from "vitest";
import type { App } from "../../src/app/app";
import { settle } from "../native";
import { ask, fixtureTab, phone, phoneTestClock, setUp, T0 } from "../remote-double";

let app: App;
const emits = () => phone.native.argsOf("remote_emit") as { session: number | null; event: string; data: Record<string, unknown> }[];
const emitted = (event: string) => emits().filter((e) => e.event === event);

phoneTestClock();

function start(sessions: number[] = [1]) {
  setUp();
  app = phone.app;
  fixtureTab("t1");
  fixtureTab("t2");
  app.remote.watches.setSessions(sessions);
}

const retitle = (id: string, title: string) => app.store.updateTab(id, (t) => ({ ...t, title }));
const addRow = (id: string, rowId: string, text: string) =>
  app.store.updateTab(id, (t) => ({ ...t, items: [...t.items, { kind: "assistant" as const, id: rowId, at: Date.now(), text, streaming: true }] }));

describe("pushes to phones", () => {
  it("sends one tabs.changed 150 ms after changes within that time, none for an equal value", async () => {
    start();
    retitle("t1", "A");
    await settle(50);
    retitle("t1", "B");
    await settle(99);
    expect(emitted("tabs.changed")).toEqual([]);
    await settle(1);
    const pushed = emitted("tabs.changed");
    expect(pushed).toHaveLength(1);
    expect(pushed[0]!.session).toBeNull();
    expect((pushed[0]!.data.tabs as { id: string; title: string }[]).find((t) => t.id === "t1")!.title).toBe("B");
    // A change the summary does not show serialises the same: nothing goes out.
    app.store.updateTab("t1", (t) => ({ ...t, statusLine: { retry: "em 3 s" } }));
    await settle(200);
    expect(emitted("tabs.changed")).toHaveLength(1);
    expect(emitted("settings.changed")).toEqual([]);
    app.setPrefs({ scheme: "dark" });
    await settle(150);
    expect(emitted("settings.changed")).toMatchObject([{ session: null, data: { settings: { scheme: "dark" } } }]);
  });

  it("tells phones once about a sent file not seen before", async () => {
    setUp();
    app = phone.app;
    app.remote.watches.setSessions([1]);
    fixtureTab("t3");
    await settle(150);
    expect(emitted("files.changed")).toHaveLength(1);
    retitle("t3", "outro");
    await settle(150);
    expect(emitted("files.changed")).toHaveLength(1);
  });

  it("pushes a watched tab's changed rows at most every 100 ms, to every phone watching it", async () => {
    start([1, 2]);
    await ask("conversation.get", { tab: "t1" }, 1);
    await ask("conversation.get", { tab: "t1" }, 2);
    addRow("t1", "r1", "um");
    await settle(0);
    let items = emitted("conversation.items");
    expect(items.map((e) => e.session).sort()).toEqual([1, 2]);
    expect(items[0]!.data).toEqual({ tab: "t1", items: [{ kind: "assistant", id: "r1", text: "um", streaming: true, at: T0 + 10_000 }], pending: [] });
    app.store.updateTab("t1", (t) => ({ ...t, items: t.items.map((r) => (r.id === "r1" ? { ...r, text: "um dois" } : r)) }));
    await settle(99);
    expect(emitted("conversation.items")).toHaveLength(2);
    await settle(1);
    items = emitted("conversation.items");
    expect(items).toHaveLength(4);
    expect((items[3]!.data.items as { text: string }[])[0]!.text).toBe("um dois");
    // A row that goes is listed as removed; an unchanged tab pushes nothing.
    await settle(100);
    app.store.updateTab("t1", (t) => ({ ...t, items: t.items.filter((r) => r.id !== "n1") }));
    await settle(0);
    expect(emitted("conversation.items").at(-1)!.data).toMatchObject({ items: [], removed: ["n1"] });
    const count = emitted("conversation.items").length;
    app.store.updateTab("t1", (t) => ({ ...t, statusLine: { retry: "em 2 s" } }));
    await settle(200);
    expect(emitted("conversation.items")).toHaveLength(count);
    // Phone 2 moves to another tab: only phone 1 hears of t1.
    await ask("conversation.get", { tab: "t2" }, 2);
    addRow("t1", "r2", "três");
    await settle(100);
    expect(
      emitted("conversation.items")
        .slice(count)
        .map((e) => e.session),
    ).toEqual([1]);
  });

  it("keeps only the watches of live sessions, and an empty list stops everything", async () => {
    start([1, 2]);
    await ask("conversation.get", { tab: "t1" }, 1);
    await ask("conversation.get", { tab: "t1" }, 2);
    app.remote.watches.setSessions([2]);
    addRow("t1", "r1", "um");
    await settle(100);
    expect(emitted("conversation.items").map((e) => e.session)).toEqual([2]);
    app.remote.watches.setSessions([]);
    expect(app.remote.watches.live).toBe(false);
    const before = emits().length;
    addRow("t1", "r2", "dois");
    retitle("t2", "x");
    await settle(1000);
    expect(emits()).toHaveLength(before);
  });

  it("logs a push that cannot be sent and does not retry it", async () => {
    start();
    phone.native.table.remote_emit = new Error("desligado");
    retitle("t1", "A");
    await settle(150);
    await settle(1000);
    const failed = app.log.recent().filter((r) => r.message === "remote.emit.failed");
    expect(failed).toHaveLength(1);
    expect(failed[0]).toMatchObject({ level: "warn" });
  });
});

describe("answering an agent dialog from the phone", () => {
  async function dialog(frame: Record<string, unknown>) {
    setUp();
    app = phone.app;
    const tab = app.conversations.open({ cwd: "/home/u" });
    await settle();
    const agent = phone.native.agents.at(-1)!;
    agent.emit({ type: "extension_ui_request", id: "q1", ...frame });
    await settle(300);
    return { tab, agent, response: () => agent.requests.filter((r) => r.type === "extension_ui_response") };
  }
  const ask1 = { method: "ask", title: "Pergunta", questions: [{ id: "a", question: "Cor?", options: [{ label: "azul" }, { label: "verde" }] }] };
  const ask2 = {
    method: "ask",
    title: "Perguntas",
    questions: [
      { id: "a", question: "Cor?", options: [{ label: "azul" }, { label: "verde" }] },
      { id: "b", question: "Tamanhos?", options: [{ label: "P" }, { label: "M" }], multiSelect: true },
    ],
  };
  it.each([
    ["select", { method: "select", title: "Qual?", options: ["um", "dois"] }, { value: "dois" }, { value: "dois" }],
    ["select, unknown option", { method: "select", title: "Qual?", options: ["um"] }, { value: "três" }, "Opção desconhecida para este pedido."],
    ["confirm", { method: "confirm", title: "Allow tool: bash\nls" }, { value: true }, { confirmed: true }],
    ["confirm, not a bool", { method: "confirm", title: "Ok?" }, { value: "sim" }, "Responda com sim ou não."],
    ["input", { method: "input", title: "Nome?" }, { value: "Ana" }, { value: "Ana" }],
    ["editor, no value", { method: "editor", title: "Texto" }, {}, "Resposta ausente."],
    ["cancel", { method: "input", title: "Nome?" }, { cancel: true }, { cancelled: true }],
    ["cancel not a bool", { method: "input", title: "Nome?" }, { cancel: "sim" }, "Campo “cancel” inválido."],
    ["ask, an option's label", ask1, { value: "verde" }, { answers: [{ id: "a", selectedOptions: ["verde"] }] }],
    ["ask, typed answer", ask1, { value: " roxo " }, { answers: [{ id: "a", selectedOptions: [], customInput: "roxo" }] }],
    ["ask with two questions by value", ask2, { value: "azul" }, "Este pedido tem várias perguntas: responda no computador."],
    [
      "answers",
      ask2,
      {
        answers: [
          { id: "a", selectedOptions: ["azul"] },
          { id: "b", selectedOptions: ["P", "M"], customInput: " G " },
        ],
      },
      {
        answers: [
          { id: "a", selectedOptions: ["azul"] },
          { id: "b", selectedOptions: ["P", "M"], customInput: "G" },
        ],
      },
    ],
    ["answers to a select", { method: "select", title: "Qual?", options: ["um"] }, { answers: [] }, "Respostas estruturadas só valem para perguntas."],
    ["answers, id twice", ask2, { answers: [{ id: "a" }, { id: "a" }] }, "Respostas inválidas para estas perguntas."],
    ["answers, unknown label", ask2, { answers: [{ id: "a", selectedOptions: ["roxo"] }] }, "Respostas inválidas para estas perguntas."],
    ["answers, single choice with both", ask2, { answers: [{ id: "a", selectedOptions: ["azul"], customInput: "x" }] }, "Respostas inválidas para estas perguntas."],
  ])("%s", async (_name, frame, params, expected) => {
    const { tab, response } = await dialog(frame);
    const answer = await ask("pending.answer", { tab: tab.id, id: "q1", ...params });
    if (typeof expected === "string") {
      expect(answer.error).toBe(expected);
      expect(response()).toEqual([]);
      expect(tab.state.value.pending).toHaveLength(1);
    } else {
      expect(answer).toEqual({ id: phone.nextRequest, result: {} });
      expect(response()).toEqual([{ ...expected, type: "extension_ui_response", id: "q1" }]);
      expect(tab.state.value.pending).toEqual([]);
    }
  });

  it("drops the dialog with a notice when the engine has ended, and still succeeds", async () => {
    setUp();
    app = phone.app;
    const tab = fixtureTab("t1", { pending: [{ id: "q1", method: "confirm", title: "Ok?", options: [], arrivedAt: T0, secret: false }] });
    const answer = await ask("pending.answer", { tab: "t1", id: "q1", value: true });
    expect(answer.result).toEqual({});
    expect(tab.state.value.pending).toEqual([]);
    expect(tab.state.value.items.at(-1)).toMatchObject({ kind: "notice", text: "O motor desta conversa foi encerrado: este pedido não pode mais ser respondido." });
  });
});
