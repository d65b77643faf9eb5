import { describe, expect, it } from "vitest";
import { changeGroups } from "../../src/files/changes";
import { treeKeyAction } from "../../src/files/keys";
import { toolEdit } from "../../src/files/tool-diff";
import type { TreeRow } from "../../src/files/tree";
import { addCloseGuard, confirmClose, holdUnloadWhileUnsaved } from "../../src/state/close-guard";
import { entry } from "../workspace-double";

const dirRow = (path: string, depth: number, expanded: boolean): TreeRow => ({
  kind: "entry",
  key: path,
  entry: entry(path.slice(0, path.lastIndexOf("/")), path.slice(path.lastIndexOf("/") + 1), true),
  depth,
  expanded,
  badge: undefined,
});
const fileRow = (path: string, depth: number): TreeRow => ({ ...dirRow(path, depth, false), entry: { ...entry("/r", path.slice(path.lastIndexOf("/") + 1)), path } }) as TreeRow;

// /r/a (open) > /r/a/x.txt ; /r/b (closed) ; more row of /r
const rows: TreeRow[] = [dirRow("/r/a", 0, true), fileRow("/r/a/x.txt", 1), dirRow("/r/b", 0, false), { kind: "more", key: "/r//more", folder: "/r", depth: 0, hidden: 9 }];

describe("tree keys", () => {
  it.each([
    { at: 0, key: "ArrowDown", action: { kind: "select", index: 1 } },
    { at: 3, key: "ArrowDown", action: { kind: "select", index: 3 } },
    { at: 0, key: "ArrowUp", action: { kind: "select", index: 0 } },
    { at: 0, key: "ArrowRight", action: { kind: "select", index: 1 } },
    { at: 2, key: "ArrowRight", action: { kind: "expand", path: "/r/b" } },
    { at: 1, key: "ArrowRight", action: undefined },
    { at: 0, key: "ArrowLeft", action: { kind: "collapse", path: "/r/a" } },
    { at: 1, key: "ArrowLeft", action: { kind: "select", index: 0 } },
    { at: 1, key: "Enter", action: { kind: "open", path: "/r/a/x.txt" } },
    { at: 2, key: "Enter", action: { kind: "expand", path: "/r/b" } },
    { at: 0, key: "Enter", action: { kind: "collapse", path: "/r/a" } },
    { at: 3, key: "Enter", action: { kind: "more", folder: "/r" } },
    { at: 1, key: "x", action: undefined },
  ])("$key on row $at", ({ at, key, action }) => {
    expect(treeKeyAction(rows, at, key)).toEqual(action);
  });
});

describe("changes list", () => {
  it("groups files by folder, folders in order, files in git's order", () => {
    const groups = changeGroups([
      { path: "src/b.ts", status: "M", staged: true },
      { path: "README.md", status: "?", staged: false },
      { path: "src/a.ts", status: "D", staged: false },
      { path: "docs/x/y.md", status: "A", staged: true },
    ]);
    expect(groups.map((g) => [g.folder, g.files.map((f) => f.name)])).toEqual([
      ["", ["README.md"]],
      ["docs/x", ["y.md"]],
      ["src", ["b.ts", "a.ts"]],
    ]);
  });
});

describe("edit tool diffs", () => {
  it.each([
    { row: { args: { path: "/r/a.txt" }, details: { diff: "@@ -1 +1 @@" } }, edit: { path: "/r/a.txt", diff: "@@ -1 +1 @@" } },
    { row: { args: { file_path: "/r/b.txt" }, details: { diff: "d" } }, edit: { path: "/r/b.txt", diff: "d" } },
    { row: { args: { path: "/r/a.txt" }, details: {} }, edit: undefined },
    { row: { args: {}, details: { diff: "d" } }, edit: undefined },
  ])("%#", ({ row, edit }) => {
    expect(toolEdit(row)).toEqual(edit);
  });
});

describe("close guard", () => {
  it("asks only while a guard holds unsaved work, and closes only when the user agrees", async () => {
    let dirty = false;
    const remove = addCloseGuard(() => dirty, "perder?");
    const asked: string[] = [];
    const ask = (answer: boolean) => (q: string) => (asked.push(q), answer);
    expect(await confirmClose(ask(false))).toBe(true);
    dirty = true;
    expect(await confirmClose(ask(false))).toBe(false);
    expect(await confirmClose(ask(true))).toBe(true);
    expect(asked).toEqual(["perder?", "perder?"]);
    remove();
    expect(await confirmClose(ask(false))).toBe(true);
  });

  it("holds a close from outside the page only while work is unsaved, with the guard's question", () => {
    let dirty = false;
    const remove = addCloseGuard(() => dirty, "perder?");
    const target = new EventTarget();
    const release = holdUnloadWhileUnsaved(target as unknown as Window);
    const unload = () => {
      const event = new Event("beforeunload", { cancelable: true }) as BeforeUnloadEvent;
      Object.defineProperty(event, "returnValue", { value: "", writable: true });
      target.dispatchEvent(event);
      return event;
    };
    const clean = unload();
    expect(clean.defaultPrevented).toBe(false);
    expect(clean.returnValue).toBe("");
    dirty = true;
    const held = unload();
    expect(held.defaultPrevented).toBe(true);
    expect(held.returnValue).toBe("perder?");
    release();
    expect(unload().defaultPrevented).toBe(false);
    remove();
  });
});
