import { beforeEach, describe, expect, it } from "vitest";
import { App } from "../../src/app/app";
import { fromStateDocument, toStateDocument, type DocumentSource } from "../../src/state/document";
import { DEFAULT_PREFS } from "../../src/state/prefs";
import { titleFromMessage } from "../../src/state/tab";
import { UPDATE_PERIOD_MS, updateWait } from "../../src/state/update-loop";
import { eachTestOnFakeTimers, installNative, settle, uninstallNative } from "../native";
import { quietLog } from "../helpers";

let ids = 0;
const newId = () => `t${++ids}`;

eachTestOnFakeTimers();
beforeEach(() => {
  ids = 0;
});

describe("restoring the state document", () => {
  const summary = (doc: unknown) => {
    const r = fromStateDocument(doc, newId);
    const tabs = r.tabs.map((t) => t.state.value);
    return {
      r,
      tabs: tabs.map((t) => [t.id, t.area, t.cwd, t.title, t.sessionFile ?? null]),
      active: r.activeId,
    };
  };

  it("gives the defaults without a document", () => {
    for (const doc of [undefined, null, 3, "x", []]) {
      const { r } = summary(doc);
      expect(r).toMatchObject({ tabs: [], activeId: null, area: "code", prefs: DEFAULT_PREFS, projects: [], chatSessions: [], lastTabs: {}, booted: true });
    }
  });

  it("restores tabs with a text cwd, titles by session name or as a new conversation", () => {
    const { tabs, r } = summary({
      openTabs: [
        { cwd: "/a", sessionFile: "/s/one.jsonl", area: "code" },
        { sessionFile: "/s/lost.jsonl" },
        "junk",
        { cwd: 5 },
        { cwd: "/b", title: "Meu título", area: "chat", sessionFile: "/s/two.jsonl" },
        { cwd: "/c", area: "weird" },
      ],
    });
    expect(tabs).toEqual([
      ["t1", "code", "/a", "one", "/s/one.jsonl"],
      ["t2", "chat", "/b", "Meu título", "/s/two.jsonl"],
      ["t3", "code", "/c", "Nova conversa", null],
    ]);
    const third = r.tabs[2]!.state.value;
    expect(third).toMatchObject({ titlePending: true, dormant: true, status: "idle", items: [], pending: [] });
  });

  it.each([
    ["activeTab in the area", { activeTab: 2, area: "code" }, "t3"],
    ["activeTab on a chat tab while area is code: the lastTab of code", { activeTab: 1, area: "code", lastTab: { code: "/s/c2.jsonl" } }, "t3"],
    ["activeTab on a chat tab, no lastTab: the first code tab", { activeTab: 1, area: "code" }, "t1"],
    ["activeTab absent: index 0", { area: "code" }, "t1"],
    ["area chat without chat tab index", { activeTab: 0, area: "chat" }, "t2"],
  ])("%s", (_name, extra, active) => {
    const doc = {
      openTabs: [
        { cwd: "/a", sessionFile: "/s/c1.jsonl" },
        { cwd: "/b", sessionFile: "/s/h1.jsonl", area: "chat" },
        { cwd: "/c", sessionFile: "/s/c2.jsonl" },
      ],
      ...extra,
    };
    expect(summary(doc).active).toBe(active);
  });

  it("remembers the other area's tab, overlays prefs and fx, and repairs the session list view", () => {
    const { r } = summary({
      area: "chat",
      openTabs: [
        { cwd: "/a", sessionFile: "/s/c1.jsonl" },
        { cwd: "/b", sessionFile: "/s/h1.jsonl", area: "chat" },
      ],
      lastTab: { code: "/s/c1.jsonl" },
      prefs: { scheme: "dark", fx: { volume: 0.2 }, sessionList: { source: "nope", sort: "title" }, zoom: 1.25 },
      chatSessions: ["/s/h1.jsonl", 4, null],
      projects: [{ id: "p", name: "P", cwd: "/p", conversations: [] }],
    });
    expect(r.activeId).toBe("t2");
    expect(r.lastTabs).toEqual({ code: "t1" });
    expect(r.prefs).toEqual({
      scheme: "dark",
      fx: { sound: true, visual: true, reduceMotion: "system", volume: 0.2 },
      sessionList: { source: "all", sort: "title" },
      zoom: 1.25,
    });
    expect(r.chatSessions).toEqual(["/s/h1.jsonl"]);
    expect(r.projects).toHaveLength(1);
    expect(summary({ prefs: { sessionList: "x" } }).r.prefs.sessionList).toBeUndefined();
  });
});

describe("the state document", () => {
  const source = (over: Partial<DocumentSource> = {}): DocumentSource => ({
    prefs: DEFAULT_PREFS,
    projects: [],
    tabs: [
      { id: "a", cwd: "/a", title: "A", area: "code", sessionFile: "/s/a.jsonl" },
      { id: "b", cwd: "/b", title: "Nova conversa", area: "code" },
      { id: "c", cwd: "/c", title: "C", area: "chat", sessionFile: "/s/c.jsonl" },
    ],
    activeId: "b",
    area: "code",
    lastTabs: { chat: "c" },
    chatSessions: ["/s/c.jsonl"],
    ...over,
  });

  it("writes compact JSON with the keys in order, without sessionFile for a new conversation", () => {
    expect(JSON.stringify(toStateDocument(source()))).toBe(
      '{"version":1,"prefs":{"scheme":"system","fx":{"sound":true,"visual":true,"reduceMotion":"system","volume":0.6}},"projects":[],' +
        '"openTabs":[{"sessionFile":"/s/a.jsonl","cwd":"/a","title":"A","area":"code"},{"cwd":"/b","title":"Nova conversa","area":"code"},' +
        '{"sessionFile":"/s/c.jsonl","cwd":"/c","title":"C","area":"chat"}],"activeTab":1,"area":"code","lastTab":{"chat":"/s/c.jsonl"},"chatSessions":["/s/c.jsonl"]}',
    );
    const none = toStateDocument(source({ activeId: null, lastTabs: {} }));
    expect(Object.keys(none)).toEqual(["version", "prefs", "projects", "openTabs", "area", "lastTab", "chatSessions"]);
    expect(toStateDocument(source({ activeId: "a" })).lastTab).toEqual({ code: "/s/a.jsonl", chat: "/s/c.jsonl" });
  });

  it("never writes a preference that names a secret", () => {
    const prefs = { ...DEFAULT_PREFS, accessToken: "t0k", remote: { apiKey: "k", url: "https://r" }, voice: { holdKey: "Shift+D" }, panes: { secrets: { width: 3 } } };
    const doc = toStateDocument(source({ prefs }));
    expect(doc.prefs).toEqual({ ...DEFAULT_PREFS, remote: { url: "https://r" }, voice: { holdKey: "Shift+D" }, panes: { secrets: { width: 3 } } });
  });
});

describe("saving", () => {
  async function booted(commands: Record<string, unknown> = {}) {
    const native = installNative({
      app_state_load: JSON.stringify({ version: 1, prefs: { scheme: "dark" }, openTabs: [{ cwd: "/a", sessionFile: "/s/a.jsonl" }] }),
      session_transcript: { messages: [], offset: 0 },
      ...commands,
    });
    const app = new App({ log: quietLog(), newId });
    await app.initApp();
    await settle();
    return { native, app, saves: () => native.argsOf("app_state_save").map((a) => JSON.parse(String(a.json)) as { prefs: Record<string, unknown> }) };
  }

  it("restoring saves nothing; three changes within 500 ms save once with the last value", async () => {
    const { app, saves } = await booted();
    await settle(1000);
    expect(saves()).toEqual([]);
    app.setPrefs({ zoom: 1.1 });
    await settle(200);
    app.setPrefs({ zoom: 1.25 });
    await settle(200);
    app.setPrefs({ zoom: 1.5 });
    await settle(499);
    expect(saves()).toEqual([]);
    await settle(1);
    expect(saves().map((d) => d.prefs.zoom)).toEqual([1.5]);
    app.dispose();
  });

  it("a change and back within 500 ms saves nothing", async () => {
    const { app, saves } = await booted();
    app.setPrefs({ scheme: "light" });
    await settle(300);
    app.setPrefs({ scheme: "dark" });
    await settle(2000);
    expect(saves()).toEqual([]);
    app.dispose();
  });

  it("flushes on page hide and keeps a failed text pending for the next flush", async () => {
    let fail = true;
    const { app, native, saves } = await booted({
      app_state_save: () => {
        if (fail) throw "disco cheio";
        return null;
      },
    });
    const log = app.log;
    app.setFxPrefs({ volume: 0.3 });
    await app.flushSave();
    expect(saves()).toHaveLength(1);
    expect(log.recent().some((r) => r.message === "state.save.failed" && String(r.fields?.error).endsWith("disco cheio"))).toBe(true);
    await settle(1000);
    expect(native.argsOf("app_state_save")).toHaveLength(1); // no timer for the failed text
    fail = false;
    await app.flushSave();
    expect(saves()).toHaveLength(2);
    expect((saves()[1]!.prefs.fx as { volume: number }).volume).toBe(0.3);
    await app.flushSave();
    expect(saves()).toHaveLength(2);
    app.dispose();
  });
});

describe("the boot step", () => {
  it("runs the start-up commands in order and starts the control engine 3 s later", async () => {
    const native = installNative();
    const app = new App({ log: quietLog(), newId });
    await app.initApp();
    await settle();
    const names = native.names().filter((c) => !c.startsWith("brel_write"));
    expect(names.slice(0, 6)).toEqual(["brel_kill_all", "pty_kill_all", "app_state_load", "brel_paths", "setup_status", "brel_spawn"]);
    expect(names).toContain("sessions_list");
    expect(native.argsOf("sessions_list")[0]).toEqual({ includeWindows: true });
    expect(native.agents.map((a) => a.procId)).toEqual([expect.stringMatching(/^warm-/)]);
    expect(native.agents[0]!.args.cwd).toBe("/home/u");
    await settle(3000);
    expect(native.agents.map((a) => a.procId)).toContain("control");
    const ctl = native.agents.find((a) => a.procId === "control")!;
    expect(ctl.types).toEqual(["config_list", "get_available_models"]);
    expect(app.store.controlReady.value).toBe(true);
    expect(app.initApp()).toBe(app.initApp());
    app.dispose();
  });

  it("starts the spare in defaultCwd and logs a document that is not JSON", async () => {
    installNative({ app_state_load: "{nope" });
    const app = new App({ log: quietLog(), newId });
    await app.initApp();
    await settle();
    expect(app.store.prefs.value).toEqual(DEFAULT_PREFS);
    expect(app.log.recent().some((r) => r.message === "state.load.failed" && r.level === "error")).toBe(true);
    app.dispose();
    uninstallNative();
    const again = installNative({ app_state_load: JSON.stringify({ prefs: { defaultCwd: "/proj" } }) });
    const app2 = new App({ log: quietLog(), newId });
    await app2.initApp();
    await settle(3000);
    expect(again.agents.find((a) => a.procId.startsWith("warm"))!.args.cwd).toBe("/proj");
    expect(again.agents.find((a) => a.procId === "control")!.args.cwd).toBe("/home/u");
    app2.dispose();
  });

  it.each([
    ["not found: finishes setup with nothing to import and opens the main view", false, ["Sem brel do terminal: nada a importar."], true],
    ["found: shows the wizard and starts nothing", true, [], false],
  ])("terminal copy %s", async (_name, found, summaries, engines) => {
    const native = installNative({ setup_status: { done: false, appRoot: "/", windows: { found, root: "", agentDir: "" } } });
    const app = new App({ log: quietLog(), newId });
    await app.initApp();
    await settle(3000);
    expect(native.argsOf("setup_finish").map((a) => a.summary)).toEqual(summaries);
    expect(app.store.setup.value !== undefined).toBe(found);
    expect(native.names().includes("brel_spawn")).toBe(engines);
    if (found) {
      await app.finishSetup("Importado.");
      await settle(3000);
      expect(app.store.setup.value).toBeUndefined();
      expect(native.agents.map((a) => a.procId.split("-")[0]).sort()).toEqual(["control", "warm"]);
    }
    app.dispose();
  });
});

describe("the update loop", () => {
  const now = 1_000_000_000_000;
  it.each([
    [undefined, 0],
    [{ phase: "idle" }, 0],
    [{ phase: "checking", checkedAt: now }, UPDATE_PERIOD_MS],
    [{ phase: "ready" }, UPDATE_PERIOD_MS],
    [{ phase: "idle", checkedAt: now - UPDATE_PERIOD_MS }, 0],
    [{ phase: "idle", checkedAt: now - 1000 }, UPDATE_PERIOD_MS - 1000],
  ] as const)("%j waits %d", (state, wait) => {
    expect(updateWait(state as never, now)).toBe(wait);
  });

  it("downloads an installable update unless automatic updates are off, and reports failures", async () => {
    const native = installNative({
      update_check: { phase: "available", installable: true, checkedAt: 1 },
      update_download: { phase: "downloading" },
    });
    const app = new App({ log: quietLog(), newId });
    await app.updateRun();
    expect(native.names().filter((c) => c.startsWith("update_"))).toEqual(["update_check", "update_download"]);
    app.store.update.value = { phase: "idle", current: "0.26.8", installable: true };
    app.setPrefs({ autoUpdate: false });
    await app.updateRun();
    expect(native.names().filter((c) => c === "update_download")).toHaveLength(1);
    native.table.update_check = new Error("sem rede");
    app.store.update.value = { phase: "idle", current: "0.26.8", installable: true };
    await app.updateRun();
    expect(app.store.update.value).toMatchObject({ phase: "error", error: "sem rede" });
    // Started by the loop, not the user: the page shows it quietly.
    expect(app.store.updateAttempt.value?.by).toBe("background");
    app.dispose();
  });
});

describe("the start-up sequence", () => {
  it("listens to the remote and update events, asks the update state and answers an unhandled phone request", async () => {
    const native = installNative();
    const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>();
    native.k.listen.mockImplementation(((name: string, h: (e: { event: string; payload: unknown }) => void) => {
      handlers.set(name, h);
      return () => {};
    }) as never);
    const app = new App({ log: quietLog(), newId });
    app.startPage();
    await settle();
    expect([...handlers.keys()].sort()).toEqual(["remote:devices", "remote:pair-confirm", "remote:pairing-ended", "remote:request", "remote:sessions", "remote:tunnel", "update:state"].sort());
    expect(native.names()).toContain("update_state");
    expect(app.store.update.value).toEqual({ phase: "idle" });
    handlers.get("update:state")!({ event: "update:state", payload: { phase: "ready" } });
    expect(app.store.update.value).toEqual({ phase: "ready" });
    handlers.get("remote:request")!({ event: "remote:request", payload: { id: 9, session: 1, device: {}, method: "list", params: null } });
    await settle();
    // The phone API is plugged in from the start: an unknown method is answered by it.
    expect(native.argsOf("remote_respond")).toEqual([{ id: 9, error: "Pedido desconhecido: list." }]);
    const seen: unknown[] = [];
    app.onRemote("remote:request", (r) => seen.push(r.id));
    handlers.get("remote:request")!({ event: "remote:request", payload: { id: 10, session: 1, device: {}, method: "list", params: null } });
    expect(seen).toEqual([10]);
    expect(app.log.recent()[0]).toMatchObject({ area: "boot", message: "boot.js" });
    app.dispose();
  });
});

describe("the branch of the shown folder", () => {
  it("reads the shown tab's branch, and knows none where git has none or fails", async () => {
    const native = installNative({
      git_status: (args: Record<string, unknown>) => {
        if (args.root === "/broken") throw "git falhou";
        return args.root === "/proj" ? { branch: "feature/x", ahead: 0, behind: 0, files: [] } : null;
      },
    });
    const app = new App({ log: quietLog(), newId });
    await app.initApp();
    app.watchBranches();
    for (const cwd of ["/proj", "/plain", "/broken"]) {
      app.newConversationIn(cwd);
      await settle();
    }
    expect(app.store.branches.value).toEqual({ "/proj": "feature/x", "/plain": null, "/broken": null });
    expect(native.argsOf("git_status")).toContainEqual({ root: "/proj" });
    app.dispose();
  });
});

describe("a new conversation's name from its first message", () => {
  it.each([
    { what: "a short first line, blanks collapsed", text: "  conserte\t o   build\nsegunda linha", title: "conserte o build" },
    { what: "60 characters, whole", text: "a".repeat(30) + " " + "b".repeat(29), title: "a".repeat(30) + " " + "b".repeat(29) },
    {
      what: "a long line, at the end of a word",
      text: "Explique com calma como está organizada a pasta deste projeto e o que cada arquivo faz",
      title: "Explique com calma como está organizada a pasta deste…",
    },
    { what: "a word ending just at the limit", text: "c".repeat(59) + " resto", title: "c".repeat(59) + "…" },
    { what: "one word longer than the limit", text: "x".repeat(80), title: "x".repeat(59) + "…" },
    { what: "letters outside the basic plane counted as one", text: "😀".repeat(61), title: "😀".repeat(59) + "…" },
  ])("$what", ({ text, title }) => {
    expect(titleFromMessage(text)).toBe(title);
    expect([...titleFromMessage(text)].length).toBeLessThanOrEqual(60);
  });
});
