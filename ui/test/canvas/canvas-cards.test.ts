// The cards of a conversation's board and the files shown on it.
import { describe, expect, it } from "vitest";
import { absolutePath, boardCards, BoardFiles, chatSummary, emptyLayout, fileCardId, layoutText, moveCard, parseLayout, placedFiles, placeFile, touchedFiles } from "../../src/canvas";
import type { Row } from "../../src/conversation/types";
import type { EditorBuffer } from "../../src/files/editor";
import { newTab, type ConversationTab } from "../../src/state/tab";
import { settle, WorkspaceDouble } from "../workspace-double";

function tabWith(items: Row[], extra: Partial<ConversationTab> = {}): ConversationTab {
  return { ...newTab({ id: "t1", area: "code", cwd: "/home/u/proj" }).state.peek(), items, ...extra };
}

const user = (id: string, text: string): Row => ({ kind: "user", id, at: 0, text });
const reply = (id: string, text: string): Row => ({ kind: "assistant", id, at: 0, text, streaming: false });
const tool = (id: string, name: string, args: unknown, status: "done" | "error" = "done"): Row => ({ kind: "tool", id, at: 0, callId: id, name, args, status, startedAt: 0 });

describe("the chat card's summary", () => {
  it("gives the last prompt and the start of the last reply on one line, with the counts", () => {
    const items = [user("u1", "primeiro"), reply("a1", "ok"), user("u2", "  corrija\n  o   teste "), tool("c1", "bash", { command: "ls" }), reply("a2", "x".repeat(400)), reply("a3", "")];
    const s = chatSummary(tabWith(items));
    expect(s.prompt).toBe("corrija o teste");
    expect(s.reply).toBe(`${"x".repeat(279)}…`);
    expect([...s.reply!].length).toBe(280);
    expect(s).toMatchObject({ messages: 5, toolCalls: 1, waiting: 0 });
    expect(chatSummary(tabWith([]))).toEqual({ messages: 0, toolCalls: 0, waiting: 0 });
  });
});

describe("file cards", () => {
  it("show the files the agent and its sub-agents wrote or edited, and those placed by hand, once each", () => {
    const items = [
      tool("c1", "edit", { path: "src/a.ts" }),
      tool("c2", "write", { file_path: "/tmp/notes.md" }),
      tool("c3", "edit", { path: "./src/../src/a.ts" }),
      tool("c4", "edit", { path: "src/failed.ts" }, "error"),
      tool("c5", "read", { path: "src/read-only.ts" }),
    ];
    const tab = tabWith(items, {
      subagentStreams: { s1: { items: [], endedTs: [], lastFrameAt: 0, fileChanges: [{ id: "x", name: "write", args: { path: "docs/x.md" } }] } },
    });
    expect(touchedFiles(tab)).toEqual(["/home/u/proj/src/a.ts", "/tmp/notes.md", "/home/u/proj/docs/x.md"]);
    const layout = moveCard(moveCard(emptyLayout(), fileCardId("/etc/hosts"), { x: 1, y: 2 }), fileCardId("/tmp/notes.md"), { x: 3, y: 4 });
    expect(placedFiles(layout)).toEqual(["/etc/hosts", "/tmp/notes.md"]);
    const files = boardCards(tab, [], layout).filter((c) => c.kind === "file");
    // Only a file placed by hand that the agent did not touch can be taken off.
    expect(files.map((c) => [c.id, c.title, c.removable ?? false])).toEqual([
      ["file:/home/u/proj/src/a.ts", "a.ts", false],
      ["file:/tmp/notes.md", "notes.md", false],
      ["file:/home/u/proj/docs/x.md", "x.md", false],
      ["file:/etc/hosts", "hosts", true],
    ]);
    expect(absolutePath("../b/./c", "/a/x")).toBe("/a/b/c");
  });

  it("a file placed by hand takes the first free cell, stays where it is when placed again, and is kept by the stored text", () => {
    const moved = moveCard(emptyLayout(), "chat", { x: 444, y: 0 });
    const placed = placeFile(moved, ["chat", "agent:a"], "/p/x.ts");
    // "chat" was moved into the second cell, "agent:a" took the first: the file goes to the third.
    expect(placed.positions[fileCardId("/p/x.ts")]).toEqual({ x: 888, y: 0 });
    const again = moveCard(placed, fileCardId("/p/x.ts"), { x: 5, y: 600 });
    expect(placeFile(again, ["chat", "agent:a", fileCardId("/p/x.ts")], "/p/x.ts")).toBe(again);
    expect(placedFiles(parseLayout(layoutText(again))!)).toEqual(["/p/x.ts"]);
  });
});

describe("files on a board", () => {
  const A = "/p/src/a.ts";
  const B = "/p/src/b.ts";
  const C = "/p/docs/c.md";

  function setUp() {
    const fs = new WorkspaceDouble();
    fs.distinctWatchIds = true;
    fs.files.set(A, { text: "a\n", mtime: 100 });
    fs.files.set(B, { text: "b\n", mtime: 100 });
    fs.files.set(C, { text: "c\n", mtime: 100 });
    const files = new BoardFiles({ call: fs.call, channel: fs.channel });
    return { fs, files };
  }

  function attach(files: BoardFiles, path: string) {
    const session = files.session(path)!;
    const buffer: EditorBuffer & { text: string } = {
      text: session.text ?? "",
      getText: () => buffer.text,
      setText: (t: string) => {
        buffer.text = t;
      },
    };
    session.attach(buffer);
    return { session, buffer };
  }

  it("watches each folder of a shown file once, only that folder, and follows changes there", async () => {
    const { fs, files } = setUp();
    const version = files.version.value;
    files.show([A, B, C]);
    expect(files.version.value).toBeGreaterThan(version); // views look for the new editors
    await settle();
    expect(fs.named("fs_watch").map((a) => [a.root, a.recursive])).toEqual([
      ["/p/src", false],
      ["/p/docs", false],
    ]);
    const { buffer } = attach(files, A);
    fs.writeOutside(A, "a2\n");
    fs.watches.get("/p/src")!.handler({ kind: "modify", paths: [A] });
    await settle();
    expect(buffer.text).toBe("a2\n");
    expect(files.session(B)!.text).toBe("b\n");
  });

  it("saves with the conflict check, and a change on disk while edited keeps the edits", async () => {
    const { fs, files } = setUp();
    files.show([A]);
    await settle();
    const { session, buffer } = attach(files, A);
    buffer.text = "mine\n";
    session.edited();
    expect(await session.save()).toBe(true);
    expect(fs.named("fs_write_checked")).toEqual([{ path: A, text: "mine\n", expectedMtime: 100, force: null }]);
    buffer.text = "more\n";
    session.edited();
    fs.writeOutside(A, "theirs\n");
    fs.watches.get("/p/src")!.handler({ kind: "modify", paths: [A] });
    await settle();
    expect(session.status.value).toMatchObject({ dirty: true, changedOnDisk: true });
    expect(buffer.text).toBe("more\n");
  });

  it("ends the watches while hidden, keeps unsaved edits, and checks the disk when shown again", async () => {
    const { fs, files } = setUp();
    files.show([A, C]);
    await settle();
    const a = attach(files, A);
    a.buffer.text = "unsaved\n";
    a.session.edited();
    files.pause();
    expect(fs.named("fs_unwatch").map((x) => x.watchId)).toEqual(["w1", "w2"]);
    fs.writeOutside(C, "c2\n");
    // A file no longer shown goes, unless it holds unsaved edits.
    files.show([C]);
    await settle();
    expect(files.session(A)).toBe(a.session);
    expect(files.session(C)!.text).toBe("c2\n");
    expect(fs.named("fs_watch").map((x) => x.root)).toEqual(["/p/src", "/p/docs", "/p/src", "/p/docs"]);
    expect(files.hasUnsavedEdits()).toBe(true);
    files.dispose();
    expect(files.session(A)).toBeUndefined();
  });
});
