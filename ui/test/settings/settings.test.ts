import { beforeEach, describe, expect, it } from "vitest";
import { App } from "../../src/app/app";
import { AppStore } from "../../src/state/store";
import type { ToolRow, UpdateState } from "../../src/platform/commands";
import { PrefsEdits } from "../../src/settings/prefs-edits";
import { SettingsStore, isSettingsKey } from "../../src/settings/store";
import { FORGET_APPROVALS } from "../../src/settings/approvals";
import { mcpServers, MCP_RELOAD_DELAY_MS } from "../../src/settings/mcp";
import { updateActions, updateStatus } from "../../src/settings/updates";
import type { UpdateAttempt } from "../../src/state/store";
import { ENGINE_LOG_BYTES, REPORT_LOG_BYTES } from "../../src/settings/diagnostics";
import { SETTINGS_SECTIONS } from "../../src/views/settings/sections";
import { eachTestOnFakeTimers, installNative, RpcFailure, settle } from "../native";
import { quietLog, toolRow } from "../helpers";

let ids = 0;
const newId = () => `t${++ids}`;

eachTestOnFakeTimers();
beforeEach(() => {
  ids = 0;
});

async function bootedApp(commands: Record<string, unknown> = {}, agentReplies: Parameters<typeof installNative>[1] = {}, log = quietLog()) {
  const native = installNative({ app_state_load: JSON.stringify({ version: 1, prefs: { scheme: "dark" } }), ...commands }, agentReplies);
  const app = new App({ log, newId });
  await app.initApp();
  await settle();
  const settings = new SettingsStore(app);
  return { native, app, settings };
}

describe("the section registry", () => {
  it("lists every section once, in the window's order", () => {
    expect(SETTINGS_SECTIONS.map((s) => s.title)).toEqual([
      "Aparência",
      "Notificações",
      "Ditado",
      "Conversas",
      "Contas",
      "Voz",
      "Servidores MCP",
      "Aprovações lembradas",
      "Controle remoto",
      "Ferramentas",
      "Atualizações",
      "Atalhos de teclado",
      "Diagnóstico",
    ]);
    expect(new Set(SETTINGS_SECTIONS.map((s) => s.id)).size).toBe(SETTINGS_SECTIONS.length);
  });

  it.each([
    [{ key: ",", ctrlKey: true }, true],
    [{ key: ",", metaKey: true }, true],
    [{ key: ",", ctrlKey: true, shiftKey: true }, false],
    [{ key: ",", ctrlKey: true, altKey: true }, false],
    [{ key: "," }, false],
    [{ key: ".", ctrlKey: true }, false],
  ])("the shortcut %j opens the settings: %s", (e, yes) => {
    expect(isSettingsKey({ ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...e })).toBe(yes);
  });
});

describe("preference edits", () => {
  it("a burst of edits from the window saves once, with the last values", async () => {
    const { native, app, settings } = await bootedApp();
    await settle(1000);
    const saves = () => native.argsOf("app_state_save").map((a) => JSON.parse(String(a.json)) as { prefs: Record<string, unknown> & { fx: { volume: number } } });
    // A dragged volume slider, a zoom click and a typed hold time, all within 500 ms.
    for (const v of ["0.1", "0.15", "0.2", "0.25"]) {
      settings.prefs.setVolume(v);
      await settle(50);
    }
    settings.prefs.zoom(1);
    settings.prefs.setHoldMs("300");
    await settle(499);
    expect(saves()).toEqual([]);
    await settle(1);
    expect(saves()).toHaveLength(1);
    expect(saves()[0]!.prefs).toMatchObject({ scheme: "dark", zoom: 1.1, fx: { volume: 0.25 }, voice: { holdMs: 300 } });
    await settle(2000);
    expect(saves()).toHaveLength(1);
    app.dispose();
  });

  const edits = () => {
    const store = new AppStore();
    return { store, edit: new PrefsEdits(store) };
  };

  it.each([
    [undefined, 1, 1.1],
    [undefined, -1, 0.9],
    [2, 1, 2],
    [0.5, -1, 0.5],
    [3, -1, 1.75],
    [0.1, 1, 0.67],
    [0.95, 1, 1],
    [0.95, -1, 0.9],
    ["1.5", 1, 1.1],
  ] as const)("zoom stored as %j, one step %i, becomes %d", (stored, dir, expected) => {
    const { store, edit } = edits();
    store.setPrefs({ zoom: stored as number | undefined });
    edit.zoom(dir);
    expect(store.prefs.value.zoom).toBe(expected);
  });

  it.each([
    ["10", 60],
    [59.4, 60],
    [5000, 2000],
    ["250", 250],
    ["333.6", 334],
    ["", 200],
    ["abc", 200],
    [Infinity, 200],
    [null, 200],
  ] as const)("hold time %j is kept as %d ms", (input, expected) => {
    const { store, edit } = edits();
    edit.setVoice({ escCancels: false });
    edit.setHoldMs(input);
    expect(store.prefs.value.voice).toEqual({ holdKey: "Shift+D", toggleKey: "Ctrl+Shift+D", holdMs: expected, escCancels: false });
  });

  it("clamps the notice seconds and the volume, and merges the notified events one level deep", () => {
    const { store, edit } = edits();
    edit.setNotifySeconds(1);
    expect(store.prefs.value.notify?.seconds).toBe(3);
    edit.setNotifySeconds("25");
    expect(store.prefs.value.notify?.seconds).toBe(20);
    edit.setNotify({ events: { subagent: true } });
    expect(store.prefs.value.notify).toMatchObject({ seconds: 20, banner: true, events: { done: true, permission: true, question: true, error: true, subagent: true } });
    edit.setVolume(1.7);
    expect(store.prefs.value.fx).toEqual({ sound: true, visual: true, reduceMotion: "system", volume: 1 });
    edit.setVolume("x");
    expect(store.prefs.value.fx.volume).toBe(1);
  });
});

describe("remembered approvals", () => {
  const grant = { key: "command\u0000ls", tool: "bash", tier: "command", subject: "ls", approvedAt: "2026-12-16T10:00:00Z" };

  it("clearing empties the store and then sends /forget-approvals to each live conversation engine", async () => {
    let stored = [grant];
    const { native, app, settings } = await bootedApp({
      approval_grants_list: () => stored,
      approval_grants_clear: () => {
        stored = [];
        return null;
      },
    });
    const a = app.conversations.open({ cwd: "/home/u", area: "code" });
    const b = app.conversations.open({ cwd: "/home/u", area: "code" });
    // A tab restored without an engine is not woken for it.
    app.conversations.open({ cwd: "/home/u", area: "code", sessionFile: "/a/sessions/x.jsonl" });
    await settle(3500);
    const engines = [a, b].map((t) => app.conversations.engineOf(t.id)!.procId);
    expect(new Set(engines).size).toBe(2);

    await settings.approvals.load();
    expect(settings.approvals.grants.value).toEqual([grant]);
    await settings.approvals.clear();
    await settle();

    expect(native.names().filter((c) => c.startsWith("approval_grants"))).toEqual(["approval_grants_list", "approval_grants_clear", "approval_grants_list"]);
    const told = native.agents.filter((ag) => ag.requests.some((r) => r.type === "prompt" && r.message === FORGET_APPROVALS)).map((ag) => ag.procId);
    expect(told.sort()).toEqual([...engines].sort());
    expect(settings.approvals.grants.value).toEqual([]);
    expect(settings.approvals.notice.value).toBe("Aprovações apagadas; 2 conversas abertas foram avisadas.");
    app.dispose();
  });

  it("an engine that refuses is logged and the others are still told; a failed clear tells none", async () => {
    let refuse = true;
    const { native, app, settings } = await bootedApp(
      { approval_grants_list: [grant], approval_grants_clear: () => null },
      { prompt: (req: Record<string, unknown>) => (req.message === FORGET_APPROVALS && refuse ? ((refuse = false), new RpcFailure("ocupado")) : {}) },
    );
    app.conversations.open({ cwd: "/home/u", area: "code" });
    app.conversations.open({ cwd: "/home/u", area: "code" });
    await settle(3500);
    await settings.approvals.clear();
    await settle();
    const forgets = () => native.agents.flatMap((ag) => ag.requests).filter((r) => r.type === "prompt" && r.message === FORGET_APPROVALS);
    expect(forgets()).toHaveLength(2);
    expect(
      app.log
        .recent()
        .filter((r) => r.message === "engine.broadcastSlash.failed")
        .map((r) => r.fields?.error),
    ).toEqual(["ocupado"]);
    expect(settings.approvals.notice.value).toBe("Aprovações apagadas; 1 conversa aberta foi avisada.");

    native.table.approval_grants_clear = new Error("não foi possível apagar as aprovações lembradas (/a/approval-cache.db): database is locked");
    await settings.approvals.clear();
    await settle();
    expect(forgets()).toHaveLength(2);
    expect(settings.approvals.error.value).toBe("não foi possível apagar as aprovações lembradas (/a/approval-cache.db): database is locked");
    app.dispose();
  });

  it("removing one grant sends its whole key and reads the list again", async () => {
    const { native, app, settings } = await bootedApp({ approval_grants_list: [], approval_grants_remove: null });
    await settings.approvals.remove(grant.key);
    expect(native.argsOf("approval_grants_remove")).toEqual([{ key: "command\u0000ls" }]);
    expect(native.names().filter((c) => c.startsWith("approval_grants"))).toEqual(["approval_grants_remove", "approval_grants_list"]);
    expect(native.agents.flatMap((ag) => ag.requests).some((r) => r.message === FORGET_APPROVALS)).toBe(false);
    app.dispose();
  });
});

describe("tools", () => {
  const row = toolRow;

  it("an install answering needsRestart replaces its row; a second action waits its turn; a failure shows its text on the row", async () => {
    let finish: (r: ToolRow) => void = () => {};
    const native = installNative({
      tools_status: [row("rtk"), row("graft"), row("ponytail"), row("brel-plugins", { thirdParty: true, detail: "código de terceiros: veja o conteúdo antes de ligar" })],
      tools_install: (args: Record<string, unknown>) => new Promise<ToolRow>((ok) => (finish = (r) => ok({ ...r, id: String(args.id) }))),
      tools_uninstall: new Error("registro inválido: ../x"),
    });
    const settings = new SettingsStore(new App({ log: quietLog(), newId }));
    const tools = settings.tools;
    await tools.load();
    expect(tools.rows.value?.map((r) => r.id)).toEqual(["rtk", "graft", "ponytail", "brel-plugins"]);

    const first = tools.run("rtk", "install");
    expect(tools.busy.value).toEqual({ id: "rtk", action: "install" });
    expect(await tools.run("graft", "install")).toBe(false);
    expect(native.argsOf("tools_install")).toEqual([{ id: "rtk" }]);
    finish(row("rtk", { installed: true, needsRestart: true, version: "1.1.0" }));
    expect(await first).toBe(true);
    expect(tools.busy.value).toBeUndefined();
    expect(tools.rows.value?.map((r) => [r.id, r.installed, r.needsRestart])).toEqual([
      ["rtk", true, true],
      ["graft", false, false],
      ["ponytail", false, false],
      ["brel-plugins", false, false],
    ]);
    expect(tools.rows.value?.[0]?.version).toBe("1.1.0");

    await tools.run("graft", "uninstall");
    expect(tools.errors.value).toEqual({ graft: "registro inválido: ../x" });
    expect(tools.rows.value?.[1]).toEqual(row("graft"));
    expect(tools.busy.value).toBeUndefined();
  });
});

describe("updates", () => {
  const base: UpdateState = { phase: "idle", current: "0.26.8", installable: true };

  it.each([
    [undefined, ["check"]],
    [{ ...base }, ["check"]],
    [{ ...base, phase: "checking" }, []],
    [{ ...base, phase: "available", version: "0.27.0" }, ["check", "download"]],
    [{ ...base, phase: "available", version: "0.27.0", installable: false, reason: "Esta instalação veio de um pacote do sistema: baixe o pacote novo no site." }, ["check"]],
    [{ ...base, phase: "downloading", downloaded: 10 }, []],
    [{ ...base, phase: "ready", version: "0.27.0" }, ["restart"]],
    [{ ...base, phase: "error", error: "Não foi possível falar com o servidor de atualizações. Confira a internet e tente de novo." }, ["check"]],
  ] as [UpdateState | undefined, string[]][])("%j offers %j", (state, actions) => {
    expect(updateActions(state)).toEqual(actions);
  });

  it.each([
    [{ ...base }, { line: "Nenhuma verificação feita ainda." }],
    [{ ...base, checkedAt: 5 }, { line: "Você está na versão mais recente." }],
    [{ ...base, phase: "available", version: "0.27.0" }, { line: "A versão 0.27.0 está disponível." }],
    [
      { ...base, phase: "downloading", version: "0.27.0", downloaded: 1536 },
      { line: "Baixando a versão 0.27.0…", progress: "1,5 KB baixados" },
    ],
    [
      { ...base, phase: "downloading", version: "0.27.0", downloaded: 5 * 1048576, total: 20 * 1048576 },
      { line: "Baixando a versão 0.27.0…", progress: "5,0 MB de 20 MB", fraction: 0.25 },
    ],
    [{ ...base, phase: "ready", version: "0.27.0" }, { line: "A versão 0.27.0 está pronta: reinicie para usar." }],
  ] as [UpdateState, object][])("%j reads %j", (state, status) => {
    expect(updateStatus(state)).toEqual(status);
  });

  // A failure is red only after a check or download the user started; the background loop's is quiet, with its time.
  const failed: UpdateState = { ...base, phase: "error", error: "Não foi possível falar com o servidor de atualizações." };
  it.each([
    [
      { by: "user", at: 7 },
      { line: "A última tentativa falhou.", error: failed.error },
    ],
    [
      { by: "background", at: 7 },
      { line: "A atualização automática não deu certo.", quiet: failed.error, attemptAt: 7 },
    ],
    [undefined, { line: "A atualização automática não deu certo.", quiet: failed.error }],
  ] as [UpdateAttempt | undefined, object][])("a failure after an attempt %j reads %j", (attempt, status) => {
    expect(updateStatus(failed, attempt)).toEqual(status);
  });

  it("check and download store the answer; a refused restart shows the text as sent and leaves the phase", async () => {
    const native = installNative({
      update_check: { ...base, phase: "available", version: "0.27.0", checkedAt: 9 },
      update_download: { ...base, phase: "ready", version: "0.27.0", checkedAt: 9 },
      update_restart: new Error("Nenhuma atualização pronta para aplicar."),
    });
    const app = new App({ log: quietLog(), newId });
    const updates = new SettingsStore(app).updates;
    await updates.run("check");
    expect(app.store.update.value).toMatchObject({ phase: "available", version: "0.27.0" });
    expect(app.store.updateAttempt.value?.by).toBe("user");
    await updates.run("download");
    expect(app.store.update.value?.phase).toBe("ready");
    await updates.run("restart");
    expect(updates.actionError.value).toBe("Nenhuma atualização pronta para aplicar.");
    expect(app.store.update.value?.phase).toBe("ready");
    expect(native.names().filter((c) => c.startsWith("update_"))).toEqual(["update_check", "update_download", "update_restart"]);

    native.table.update_check = new Error("sem rede");
    await updates.run("check");
    expect(app.store.update.value).toEqual({ ...base, phase: "error", version: "0.27.0", checkedAt: 9, error: "sem rede" });
    app.dispose();
  });
});

describe("MCP servers", () => {
  it.each([
    [{ servers: [] }, []],
    [{ servers: [{ name: "docs", status: "connected", tools: [{}, {}] }] }, [{ name: "docs", state: "connected", enabled: true, tools: 2 }]],
    [[{ name: "git", state: "failed", error: "spawn ENOENT", enabled: false }], [{ name: "git", state: "failed", enabled: false, error: "spawn ENOENT" }]],
    [{ servers: { web: { status: "disabled", disabled: true, toolCount: 0 } } }, [{ name: "web", state: "disabled", enabled: false, tools: 0 }]],
    [{ servers: [null, 3, { status: "x" }] }, []],
    [null, []],
  ])("reads %j", (reply, servers) => {
    expect(mcpServers(reply)).toEqual(servers);
  });

  it("a switch goes to the shown conversation's engine, then to every other live engine; the list is read again", async () => {
    const { app, native, settings } = await bootedApp({}, { mcp_status: { servers: [{ name: "docs", status: "connected" }] } });
    const shown = app.conversations.open({ cwd: "/home/u", area: "code" });
    const other = app.conversations.open({ cwd: "/home/u", area: "code" });
    app.conversations.activate(shown.id);
    await settle(3500);
    await settings.mcp.toggle("docs", false);
    await settle();
    const typesOf = (tabId: string) => {
      const procId = app.conversations.engineOf(tabId)!.procId;
      return native.agents.find((a) => a.procId === procId)!.requests.filter((r) => String(r.type).startsWith("mcp_t") || r.type === "mcp_status");
    };
    expect(typesOf(shown.id).map((r) => [r.type, r.name, r.enabled])).toEqual([
      ["mcp_toggle", "docs", false],
      ["mcp_status", undefined, undefined],
    ]);
    expect(typesOf(other.id).map((r) => [r.type, r.name, r.enabled])).toEqual([["mcp_toggle", "docs", false]]);
    expect(settings.mcp.servers.value).toEqual([{ name: "docs", state: "connected", enabled: true }]);

    // A status frame from an engine reads the list again shortly after.
    const before = typesOf(shown.id).length;
    settings.mcp.statusChanged();
    settings.mcp.statusChanged();
    await settle(MCP_RELOAD_DELAY_MS + 10);
    expect(typesOf(shown.id).length).toBe(before + 1);
    app.dispose();
  });
});

describe("diagnostics", () => {
  it("the report flushes the interface's records first, then reads 131,072 bytes of the log; an engine log reads 262,144", async () => {
    const order: string[] = [];
    const log = quietLog(async () => order.push("log_append"));
    const native = installNative({
      log_tail: (args: Record<string, unknown>) => {
        order.push("log_tail");
        return args.enginePid === undefined ? "linha do app\n" : "linha do motor\n";
      },
      logs_dir: "/home/u/.kestrun/logs",
    });
    const app = new App({ log, newId });
    let copied = "";
    const settings = new SettingsStore(app, { copy: async (text) => void (copied = text), header: () => ["versão 0.26.8"] });
    log.warn("ui", "algo.aconteceu", { n: 1 });
    await settings.diagnostics.copyReport();
    expect(order).toEqual(["log_append", "log_tail"]);
    expect(native.argsOf("log_tail")).toEqual([{ maxBytes: REPORT_LOG_BYTES }]);
    expect(copied).toBe("Relatório de diagnóstico do Kestrun\nversão 0.26.8\n\nlinha do app\n");
    expect(settings.diagnostics.notice.value).toBe("Relatório copiado.");

    await settings.diagnostics.readEngineLog(4242);
    expect(native.argsOf("log_tail")[1]).toEqual({ maxBytes: ENGINE_LOG_BYTES, enginePid: 4242 });
    expect(settings.diagnostics.engineLog.value).toBe("linha do motor\n");

    settings.diagnostics.start();
    await settle();
    expect(settings.diagnostics.logsDir.value).toBe("/home/u/.kestrun/logs");
    expect(settings.diagnostics.records.value.map((r) => r.message)).toContain("algo.aconteceu");
    log.warn("ui", "outra.coisa");
    await settle(20);
    expect(settings.diagnostics.records.value.at(-1)?.message).toBe("outra.coisa");
    settings.diagnostics.stop();
    app.dispose();
  });

  it("a copy that fails is logged and shown", async () => {
    installNative({ log_tail: "x" });
    const app = new App({ log: quietLog(), newId });
    const settings = new SettingsStore(app, { copy: () => Promise.reject(new Error("sem permissão")) });
    await settings.diagnostics.copyReport();
    expect(settings.diagnostics.error.value).toBe("sem permissão");
    expect(app.log.recent().some((r) => r.message === "diagnostics.copy.failed")).toBe(true);
    app.dispose();
  });
});
