import { describe, expect, it } from "vitest";
import type { EditorBuffer } from "../../src/files/editor";
import { EditorSession } from "../../src/files/editor";
import { textBeforeDiff } from "../../src/files/diff-text";
import { HunkReverter } from "../../src/files/revert";
import { FILE_TEXTS as T } from "../../src/files/texts";
import { Workspace } from "../../src/files/workspace";
import { settle, WorkspaceDouble } from "../workspace-double";

const FILE = "/r/a.txt";

describe("hunk revert", () => {
  function setup(diskText: string) {
    const fs = new WorkspaceDouble();
    fs.files.set(FILE, { text: diskText, mtime: 500 });
    const written: string[] = [];
    const reverter = new HunkReverter(FILE, diskText, { call: fs.call, onWritten: (t) => written.push(t) });
    let undone = 0;
    const step = (text: string) => ({ text: () => text, undo: () => undone++ });
    return { fs, reverter, written, step, undone: () => undone };
  }

  it("writes an unchanged file back with its CR LF line endings and a conflict check", async () => {
    const { fs, reverter, written, step, undone } = setup("one\r\ntwo\r\n");
    expect(await reverter.revert(step("one\nTWO\n"))).toBe(true);
    expect(fs.files.get(FILE)!.text).toBe("one\r\nTWO\r\n");
    expect(fs.named("fs_write_checked")[0]).toMatchObject({ path: FILE, expectedMtime: 500 });
    expect(fs.named("fs_write")).toEqual([]);
    expect(written).toEqual(["one\nTWO\n"]);
    expect(reverter.message.value).toBeNull();
    expect(undone()).toBe(0);
    expect(reverter.knownText).toBe("one\nTWO\n");
  });

  it.each([
    {
      what: "the file changed before the revert",
      arrange: (fs: WorkspaceDouble) => fs.writeOutside(FILE, "agent\n"),
      message: T.changedOnDisk,
      disk: "agent\n",
    },
    {
      what: "the agent wrote between the read and the write",
      arrange: (fs: WorkspaceDouble) => (fs.beforeWrite = () => fs.writeOutside(FILE, "agent again\n")),
      message: T.changedOnDisk,
      disk: "agent again\n",
    },
    {
      what: "the read fails",
      arrange: (fs: WorkspaceDouble) => (fs.failures.fs_read_bytes = "/r/a.txt: Permission denied (os error 13)"),
      message: `${T.revertFailed}/r/a.txt: Permission denied (os error 13)`,
      disk: "one\ntwo\n",
    },
    {
      what: "the write fails",
      arrange: (fs: WorkspaceDouble) => (fs.failures.fs_write_checked = "disk full"),
      message: `${T.revertFailed}disk full`,
      disk: "one\ntwo\n",
    },
  ])("is undone when $what", async ({ arrange, message, disk }) => {
    const { fs, reverter, written, step, undone } = setup("one\ntwo\n");
    arrange(fs);
    expect(await reverter.revert(step("one\n"))).toBe(false);
    expect(undone()).toBe(1);
    expect(reverter.message.value).toBe(message);
    expect(fs.files.get(FILE)!.text).toBe(disk);
    expect(written).toEqual([]);
  });

  it("runs reverts of one view one after the other, each checked against the last write", async () => {
    const { fs, reverter, step } = setup("a\nb\nc\n");
    const first = reverter.revert(step("a\nc\n"));
    const second = reverter.revert(step("c\n"));
    expect(await Promise.all([first, second])).toEqual([true, true]);
    expect(fs.files.get(FILE)!.text).toBe("c\n");
    expect(fs.named("fs_write_checked").map((a) => a.expectedMtime)).toEqual([500, 2000]);
  });
});

describe("editor session", () => {
  function fakeBuffer(session: EditorSession) {
    const buffer = {
      text: "",
      getText: () => buffer.text,
      setText: (t: string) => {
        buffer.text = t;
      },
      type(t: string) {
        buffer.text = t;
        session.edited();
      },
    };
    session.attach(buffer satisfies EditorBuffer);
    return buffer;
  }

  async function opened(text: string) {
    const fs = new WorkspaceDouble();
    fs.files.set(FILE, { text, mtime: 700 });
    const session = new EditorSession(FILE, { call: fs.call });
    const buffer = fakeBuffer(session);
    await session.open();
    buffer.text = session.text ?? "";
    return { fs, session, buffer };
  }

  it("opens with one read that gives text and modification time", async () => {
    const { fs, session } = await opened("x\r\ny\r\n");
    expect(fs.named("fs_read_bytes")).toEqual([{ path: FILE, maxBytes: 5242880 }]);
    expect(session.status.value.phase).toBe("ready");
    expect(session.text).toBe("x\ny\n");
    expect(session.lineEnding).toBe("\r\n");
  });

  it.each([
    { what: "binary", text: "ab\0cd", phase: "binary" },
    { what: "too large", text: "x".repeat(5242881), phase: "tooLarge" },
  ])("a $what file gets a note instead of text", async ({ text, phase }) => {
    const { session } = await opened(text);
    expect(session.status.value.phase).toBe(phase);
    expect(session.text).toBeNull();
  });

  it("saves with the expected modification time, keeping CR LF", async () => {
    const { fs, session, buffer } = await opened("x\r\ny\r\n");
    buffer.type("x\nz\n");
    expect(session.status.value.dirty).toBe(true);
    expect(await session.save()).toBe(true);
    expect(fs.named("fs_write_checked")[0]).toMatchObject({ path: FILE, text: "x\r\nz\r\n", expectedMtime: 700 });
    expect(session.status.value).toMatchObject({ dirty: false, conflict: false });
  });

  it("a save after an outside change keeps the buffer and offers reload, compare and overwrite", async () => {
    const { fs, session, buffer } = await opened("base\n");
    buffer.type("mine\n");
    fs.writeOutside(FILE, "theirs\n");
    expect(await session.save()).toBe(false);
    expect(session.status.value).toMatchObject({ conflict: true, dirty: true });
    expect(buffer.text).toBe("mine\n");
    expect(fs.files.get(FILE)!.text).toBe("theirs\n");

    await session.compare();
    expect(session.status.value.compare).toEqual({ disk: "theirs\n", buffer: "mine\n" });

    expect(await session.overwrite()).toBe(true);
    expect(fs.named("fs_write_checked").at(-1)).toMatchObject({ force: true, text: "mine\n" });
    expect(fs.files.get(FILE)!.text).toBe("mine\n");
    expect(session.status.value).toMatchObject({ conflict: false, dirty: false, compare: undefined });
  });

  it("reload after a conflict takes the disk's text", async () => {
    const { fs, session, buffer } = await opened("base\n");
    buffer.type("mine\n");
    fs.writeOutside(FILE, "theirs\n");
    await session.save();
    await session.reload();
    expect(buffer.text).toBe("theirs\n");
    expect(session.status.value).toMatchObject({ conflict: false, dirty: false });
    buffer.type("again\n");
    expect(await session.save()).toBe(true);
  });

  it("keeps unsaved text while no view shows the file, and a new view starts from it", async () => {
    const { session, buffer } = await opened("base\n");
    buffer.type("mine\n");
    session.attach(undefined);
    expect(session.viewText).toBe("mine\n");
    expect(session.status.value.dirty).toBe(true);
    fakeBuffer(session);
    expect(session.viewText).toBe("base\n");
  });

  it("a failed save is reported and nothing counts as saved", async () => {
    const { fs, session, buffer } = await opened("base\n");
    buffer.type("mine\n");
    fs.failures.fs_write_checked = "/r/a.txt: caminho protegido";
    expect(await session.save()).toBe(false);
    expect(session.status.value).toMatchObject({ dirty: true, error: "/r/a.txt: caminho protegido" });
  });

  it.each([
    { what: "a clean file follows the disk", dirty: false, outside: true, text: "theirs\n", bar: false },
    { what: "a dirty file shows the bar and keeps the edits", dirty: true, outside: true, text: "mine\n", bar: true },
    { what: "our own save coming back changes nothing", dirty: true, outside: false, text: "mine\n", bar: false },
  ])("on a watch batch: $what", async ({ dirty, outside, text, bar }) => {
    const { fs, session, buffer } = await opened("base\n");
    if (dirty) buffer.type("mine\n");
    if (outside) fs.writeOutside(FILE, "theirs\n");
    await session.onWatch({ kind: "modify", paths: [FILE] });
    expect(buffer.text).toBe(text);
    expect(session.status.value.changedOnDisk).toBe(bar);
  });
});

describe("diff views", () => {
  const diff = ["--- a/a.txt", "+++ b/a.txt", "@@ -1,3 +1,3 @@", " one", "-two", "+TWO", " three", ""].join("\n");

  it("rebuilds the text before an edit from the file now", () => {
    expect(textBeforeDiff("one\nTWO\nthree\n", diff)).toBe("one\ntwo\nthree\n");
    expect(textBeforeDiff("one\r\nTWO\r\nthree\r\n", diff)).toBe("one\ntwo\nthree\n");
    expect(textBeforeDiff("something else\n", diff)).toBeUndefined();
    expect(textBeforeDiff("one\n", "not a diff")).toBeUndefined();
  });

  it("an edit's diff opens as two texts when it fits the file, else as the diff text", async () => {
    const fs = new WorkspaceDouble();
    fs.files.set(FILE, { text: "one\nTWO\nthree\n", mtime: 1 });
    const ws = new Workspace({ call: fs.call, channel: fs.channel });
    await ws.openEditDiff(FILE, diff);
    expect(ws.document.value).toMatchObject({ kind: "merge", oldText: "one\ntwo\nthree\n", newText: "one\nTWO\nthree\n" });
    fs.writeOutside(FILE, "rewritten\n");
    await ws.openEditDiff(FILE, diff);
    expect(ws.document.value).toMatchObject({ kind: "diffText", diff });
  });

  it("a changed file of the changes list opens its git diff by absolute path, and no diff runs before", async () => {
    const fs = new WorkspaceDouble();
    fs.dirs.set("/repo/sub", []);
    fs.present.add("/repo/.git");
    fs.git = { branch: "main", ahead: 0, behind: 0, files: [{ path: "sub/a.txt", status: "M", staged: false }] };
    const ws = new Workspace({ call: fs.call, channel: fs.channel });
    ws.setRoot("/repo/sub");
    await settle(40);
    expect(fs.named("git_diff_file")).toEqual([]);
    await ws.openGitDiff("sub/a.txt");
    expect(fs.named("git_diff_file")).toEqual([{ root: "/repo/sub", path: "/repo/sub/a.txt" }]);
    expect(ws.document.value).toMatchObject({ kind: "diffText", diff: "diff of /repo/sub/a.txt" });
  });

  it("changing the root stops the old watch", async () => {
    const fs = new WorkspaceDouble();
    fs.dirs.set("/a", []);
    fs.dirs.set("/b", []);
    const ws = new Workspace({ call: fs.call, channel: fs.channel });
    ws.setRoot("/a");
    await settle(40);
    ws.setRoot("/b");
    await settle(40);
    expect(fs.named("fs_unwatch")).toEqual([{ watchId: "w1" }]);
    expect(fs.named("fs_watch").map((a) => a.root)).toEqual(["/a", "/b"]);
  });
});
