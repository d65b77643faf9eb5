// The agent requests that follow a conversation's life: the session's file
// learnt after a settled turn, the reasoning levels of the model, an address
// opened in the browser, the list read again after a new title, and the
// statistics synced before they show.
import { describe, expect, it, vi } from "vitest";
import { App, TITLE_REFRESH_MS } from "../../src/app/app";
import { thinkingChoices } from "../../src/engine/thinking-levels";
import { StatsClient, type StatsTransport } from "../../src/stats/client";
import { StatsStore } from "../../src/stats/store";
import { eachTestOnFakeTimers, installNative, RpcFailure, settle } from "../native";
import { quietLog, tick } from "../helpers";

const ALL_LEVELS = ["off", "minimal", "low", "medium", "high", "xhigh", "max"];

let n = 0;
function makeApp(native: ReturnType<typeof installNative>) {
  const log = quietLog();
  const app = new App({ log, newId: () => `tab-${++n}` });
  app.pool.home = "/home/u";
  app.store.paths.value = native.table.brel_paths as never;
  app.store.chatRoot.value = "/home/u/.kestrun/chat";
  return { app, log, conv: app.conversations, store: app.store };
}

const notices = (items: readonly { kind: string }[]) => items.filter((r): r is { kind: "notice"; level: string; text: string } => r.kind === "notice").map((r) => [r.level, r.text]);

eachTestOnFakeTimers();

describe("after a settled turn", () => {
  it.each([
    ["code", false],
    ["chat", true],
  ] as const)("a %s conversation takes the session file that get_session_stats names", async (area, listedAsChat) => {
    const file = "/a/sessions/p/2026-01-01_new.jsonl";
    // Like an agent that writes its file at the first prompt: no file at start.
    const native = installNative({}, { get_state: { thinkingLevel: "medium" }, get_session_stats: { sessionFile: file, totalMessages: 2 } });
    const { conv, store } = makeApp(native);
    const tab = conv.open({ cwd: "/home/u", area });
    await settle();
    expect(tab.state.value.sessionFile).toBeUndefined();
    const agent = native.agents[0]!;
    agent.emit({ type: "agent_start" });
    agent.emit({ type: "agent_end", isTerminal: true });
    expect(agent.types).not.toContain("get_session_stats");
    agent.emit({ type: "session_settled" });
    await settle(50);
    expect(agent.types.filter((t) => t === "get_session_stats")).toHaveLength(1);
    expect(tab.state.value.sessionFile).toBe(file);
    expect(store.chatSessions.value.includes(file)).toBe(listedAsChat);
  });

  it("logs a failed get_session_stats and keeps the tab as it was", async () => {
    const native = installNative({}, { get_session_stats: new RpcFailure("sem estatísticas") });
    const { conv, log } = makeApp(native);
    const tab = conv.open({ cwd: "/home/u" });
    await settle();
    native.agents[0]!.emit({ type: "session_settled" });
    await settle(50);
    expect(tab.state.value.sessionFile).toBeUndefined();
    expect(tab.state.value.items).toEqual([]);
    expect(log.recent().find((r) => r.message === "conv.postTurn.failed")?.fields).toMatchObject({ error: "sem estatísticas" });
  });
});

describe("reasoning levels", () => {
  it("offers the agent's levels once ready and asks again after a model change", async () => {
    const native = installNative({}, { get_available_thinking_levels: { levels: ALL_LEVELS } });
    const { conv } = makeApp(native);
    const tab = conv.open({ cwd: "/home/u" });
    await settle();
    expect(tab.state.value.thinkingLevels).toEqual(ALL_LEVELS);
    const agent = native.agents[0]!;
    agent.replies.get_available_thinking_levels = { levels: ["off", "low"] };
    agent.emit({ type: "model_changed", model: { provider: "p", id: "small" } });
    await settle(50);
    expect(agent.types.filter((t) => t === "get_available_thinking_levels")).toHaveLength(2);
    expect(tab.state.value.thinkingLevels).toEqual(["off", "low"]);
  });

  it.each([
    [
      "the agent's list, in its order",
      ["max", "off"],
      "off",
      [
        ["max", "Máximo"],
        ["off", "Desligado"],
      ],
    ],
    ["every known level before the agent said", undefined, undefined, ALL_LEVELS.map((l, i) => [l, ["Desligado", "Mínimo", "Baixo", "Médio", "Alto", "Muito alto", "Máximo"][i]])],
    [
      "a level unknown here under the agent's name",
      ["low", "turbo"],
      "low",
      [
        ["low", "Baixo"],
        ["turbo", "turbo"],
      ],
    ],
    [
      "the current level even when the list lacks it",
      ["off", "low"],
      "xhigh",
      [
        ["off", "Desligado"],
        ["low", "Baixo"],
        ["xhigh", "Muito alto"],
      ],
    ],
    ["no borrowed name for a key of Object", ["constructor"], undefined, [["constructor", "constructor"]]],
  ])("the picker shows %s", (_what, levels, current, expected) => {
    expect(thinkingChoices(levels, current).map((c) => [c.value, c.label])).toEqual(expected);
  });
});

describe("an address the agent asks to open", () => {
  it("goes to the browser through the opener (launchUrl before url) beside the notice", async () => {
    const native = installNative({ "plugin:opener|open_url": null });
    const { conv } = makeApp(native);
    const tab = conv.open({ cwd: "/home/u" });
    await settle();
    native.agents[0]!.emit({ type: "extension_ui_request", id: "u1", method: "open_url", url: "https://a.example/", launchUrl: "https://a.example/login?x=1", instructions: "Volte aqui" });
    await settle(50);
    expect(native.argsOf("plugin:opener|open_url")).toEqual([{ url: "https://a.example/login?x=1" }]);
    expect(notices(tab.state.value.items)).toEqual([["info", "Abrindo no navegador: https://a.example/login?x=1\nVolte aqui"]]);
  });

  it("keeps the notice and adds the opener's refusal after it", async () => {
    const native = installNative({ "plugin:opener|open_url": new Error("Not allowed to open url file:///etc/passwd") });
    const { conv, log } = makeApp(native);
    const tab = conv.open({ cwd: "/home/u" });
    await settle();
    native.agents[0]!.emit({ type: "extension_ui_request", id: "u2", method: "open_url", url: "file:///etc/passwd" });
    await settle(50);
    expect(notices(tab.state.value.items)).toEqual([
      ["info", "Abrindo no navegador: file:///etc/passwd"],
      ["warning", "O navegador não abriu o endereço: Not allowed to open url file:///etc/passwd"],
    ]);
    expect(log.recent().some((r) => r.message === "conv.openUrl.failed")).toBe(true);
  });
});

describe("a title the agent sets", () => {
  it("reads the conversation list again 300 ms later, once for titles close together", async () => {
    const native = installNative();
    const { conv } = makeApp(native);
    conv.open({ cwd: "/home/u" });
    await settle();
    const before = native.argsOf("sessions_list").length;
    native.agents[0]!.emit({ type: "extension_ui_request", id: "t1", method: "setTitle", title: "Novo nome" });
    await settle(100);
    native.agents[0]!.emit({ type: "extension_ui_request", id: "t2", method: "setTitle", title: "Nome final" });
    await settle(TITLE_REFRESH_MS - 101);
    expect(native.argsOf("sessions_list").length).toBe(before);
    await settle(1);
    expect(native.argsOf("sessions_list").length).toBe(before + 1);
    await settle(1000);
    expect(native.argsOf("sessions_list").length).toBe(before + 1);
  });
});

describe("statistics sync", () => {
  const OVERVIEW = "/api/stats/overview";
  function statsDouble(processed: unknown[]) {
    const order: string[] = [];
    const transport = {
      start: vi.fn(async () => ({ port: 0 })),
      get: vi.fn(async (path: string) => {
        order.push(`get ${path}`);
        return JSON.stringify({ overall: {}, byAgentType: [], timeSeries: [] });
      }),
      modelPerf: vi.fn(async () => []),
    } satisfies StatsTransport;
    const sync = vi.fn(async () => {
      order.push("sync");
      const next = processed.shift();
      if (next instanceof Error) throw next;
      return { processed: next };
    });
    const log = quietLog();
    const store = new StatsStore({ client: new StatsClient(transport), sync, log });
    return { store, sync, order, log };
  }

  it("syncs before the views first load, and reads again on a later opening only when the agent processed records", async () => {
    const { store, order } = statsDouble([0, 0, 3]);
    await store.show();
    expect(order).toEqual(["sync", `get ${OVERVIEW}`]);
    store.hide();
    await store.show();
    expect(order).toEqual(["sync", `get ${OVERVIEW}`, "sync"]);
    store.hide();
    await store.show();
    expect(order).toEqual(["sync", `get ${OVERVIEW}`, "sync", "sync", `get ${OVERVIEW}`]);
  });

  it("syncs on Atualizar before reading anew", async () => {
    const { store, order } = statsDouble([0, 0]);
    await store.show();
    await store.refresh();
    expect(order).toEqual(["sync", `get ${OVERVIEW}`, "sync", `get ${OVERVIEW}`]);
  });

  it("still shows the figures when the sync fails, and logs stats.sync.failed", async () => {
    const { store, log } = statsDouble([new Error("motor ocupado")]);
    await store.show();
    expect(store.view.value.load.phase).toBe("ready");
    expect(log.recent().find((r) => r.message === "stats.sync.failed")).toMatchObject({ area: "stats", fields: { error: "motor ocupado" } });
  });

  it("asks once when the views open and refresh at the same time", async () => {
    const { store, sync } = statsDouble([0, 0]);
    const opening = store.show();
    const refreshing = store.refresh();
    await tick(10);
    await Promise.all([opening, refreshing]);
    expect(sync).toHaveBeenCalledTimes(1);
  });
});
