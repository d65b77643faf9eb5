import { afterEach, describe, expect, it } from "vitest";
import { pickFolder, openDialog } from "../../src/platform/dialog";
import { openUrl } from "../../src/platform/opener";
import { windowCommand } from "../../src/platform/window";
import { App } from "../../src/app/app";
import { newTab, type TabStatus } from "../../src/state/tab";
import { CANVAS_TEXTS } from "../../src/canvas/texts";
import { EditorSession } from "../../src/files/editor";
import { FILE_TEXTS } from "../../src/files/texts";
import { closeTabGuarded } from "../../src/shortcuts/actions";
import { unsavedQuestion } from "../../src/state/close-guard";
import { eachTestOnFakeTimers, installNative, settle } from "../native";
import { b64, quietLog } from "../helpers";

eachTestOnFakeTimers();

describe("the plugin wrappers", () => {
  it.each([
    ["a window command", () => windowCommand("toggle_maximize"), "plugin:window|toggle_maximize", {}],
    ["a folder dialog", () => openDialog({ directory: true, title: "Pasta" }), "plugin:dialog|open", { directory: true, title: "Pasta" }],
    ["a link", () => openUrl("https://a.test/x"), "plugin:opener|open_url", { url: "https://a.test/x" }],
  ])("sends %s to the shell's plugin", async (_what, run, cmd, args) => {
    const native = installNative();
    await run();
    expect(native.calls).toEqual([{ cmd, args }]);
  });

  it.each([
    ["one path", "/w/a", "/w/a"],
    ["a list", ["/w/b", "/w/c"], "/w/b"],
    ["a cancel", null, undefined],
  ])("picks a folder from %s", async (_what, reply, folder) => {
    installNative({ "plugin:dialog|open": reply });
    expect(await pickFolder("Pasta")).toBe(folder);
  });

  it("answers the end-to-end test's folder without asking", async () => {
    const native = installNative();
    (window as Window).__kestrunTestFolder = "/e2e";
    expect(await pickFolder("Pasta")).toBe("/e2e");
    expect(native.calls).toEqual([]);
  });

  it("rejects with the shell's text", async () => {
    installNative({ "plugin:window|close": new Error("Command close not allowed") });
    await expect(windowCommand("close")).rejects.toThrow("Command close not allowed");
  });
});

describe("the main view's actions", () => {
  it("a new conversation in a folder lists the folder once and opens a code tab there", async () => {
    installNative();
    const app = new App({ log: quietLog() });
    app.newConversationIn("/work/site");
    app.newConversationIn("/work/site");
    await settle();
    expect(app.store.projects.value.map((p) => [p.name, p.cwd])).toEqual([["site", "/work/site"]]);
    expect(app.store.tabs.value.map((t) => [t.state.value.area, t.state.value.cwd])).toEqual([
      ["code", "/work/site"],
      ["code", "/work/site"],
    ]);
    app.dispose();
  });

  it("reloads the conversation list when the shown tab's turn ends, and only then", async () => {
    const native = installNative();
    const app = new App({ log: quietLog() });
    const store = app.store;
    const a = newTab({ id: "a", area: "code", cwd: "/w" });
    const b = newTab({ id: "b", area: "code", cwd: "/w" });
    store.tabs.value = [a, b];
    store.activeId.value = "a";
    app.watchTurnEnds();
    const lists = () => native.names().filter((n) => n === "sessions_list").length;
    const status = (id: string, s: TabStatus) => store.updateTab(id, (t) => ({ ...t, status: s }));

    status("a", "running");
    status("b", "running");
    status("b", "idle");
    await settle();
    expect(lists()).toBe(0);
    status("a", "idle");
    await settle();
    expect(lists()).toBe(1);
    // A tab shown while it runs counts from when it shows.
    status("b", "running");
    store.activeId.value = "b";
    status("b", "exited");
    await settle();
    expect(lists()).toBe(2);
    // Switching to a tab is no turn end.
    status("a", "running");
    store.activeId.value = "a";
    store.activeId.value = "b";
    await settle();
    expect(lists()).toBe(2);
    app.dispose();
  });
});

describe("closing a tab that holds unsaved edits", () => {
  /** A file read as "base\n" and then edited in a buffer of the test's. */
  async function edited(session: EditorSession | undefined): Promise<EditorSession> {
    await settle();
    expect(session?.status.peek().phase).toBe("ready");
    const buffer = { text: "base\nminha edição\n", getText: () => buffer.text, setText: (t: string) => (buffer.text = t) };
    session!.attach(buffer);
    session!.edited();
    expect(session!.status.peek().dirty).toBe(true);
    return session!;
  }

  let app: App;
  async function twoTabs() {
    installNative({ fs_read_bytes: { base64: b64("base\n"), size: 5, mtime: 1 }, fs_watch: { watchId: "w1" } });
    app = new App({ log: quietLog() });
    app.store.tabs.value = [newTab({ id: "a", area: "code", cwd: "/w" }), newTab({ id: "b", area: "code", cwd: "/w" })];
    app.store.activeId.value = "a";
    return app;
  }

  afterEach(() => {
    app.filesPane.workspace.closeDocument();
    void app.canvasPane.boards.forget("a");
  });

  it.each([
    { answer: true, closes: true },
    { answer: false, closes: false },
  ])("the editor's question answered $answer: the tab and the editor's edits go together, or both stay", async ({ answer, closes }) => {
    await twoTabs();
    const session = new EditorSession("/w/a.txt");
    app.filesPane.workspace.document.value = { kind: "editor", session };
    void session.open();
    await edited(session);
    const asked: string[] = [];
    expect(await closeTabGuarded(app, "a", (q) => (asked.push(q), answer))).toBe(closes);
    expect(asked).toEqual([FILE_TEXTS.confirmClose]);
    expect(app.store.tabs.value.map((t) => t.id)).toEqual(closes ? ["b"] : ["a", "b"]);
    expect(app.filesPane.workspace.hasUnsavedEdits()).toBe(!closes);
    expect(app.filesPane.workspace.document.value).toEqual(closes ? null : { kind: "editor", session });
    // The window closing next has nothing left to ask about, or still the same.
    expect(unsavedQuestion()).toBe(closes ? undefined : FILE_TEXTS.confirmClose);
    app.dispose();
  });

  it.each([
    { answer: true, closes: true },
    { answer: false, closes: false },
  ])("the canvas's question answered $answer: its files' edits go with the tab, or both stay", async ({ answer, closes }) => {
    await twoTabs();
    const files = app.canvasPane.boards.filesOf("a");
    files.show(["/w/a.txt"]);
    await edited(files.session("/w/a.txt"));
    const asked: string[] = [];
    expect(await closeTabGuarded(app, "a", (q) => (asked.push(q), answer))).toBe(closes);
    expect(asked).toEqual([CANVAS_TEXTS.confirmClose]);
    expect(app.store.tabs.value.map((t) => t.id)).toEqual(closes ? ["b"] : ["a", "b"]);
    expect(app.canvasPane.boards.hasUnsavedEdits()).toBe(!closes);
    expect(unsavedQuestion()).toBe(closes ? undefined : CANVAS_TEXTS.confirmClose);
    app.dispose();
  });
});
