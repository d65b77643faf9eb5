import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FileTree, type TreeRow } from "../../src/files/tree";
import { FILE_TEXTS as T } from "../../src/files/texts";
import { entry, settle, WorkspaceDouble } from "../workspace-double";

function makeTree(fs: WorkspaceDouble, root = "/r") {
  return new FileTree({ root, call: fs.call, channel: fs.channel });
}

const names = (rows: TreeRow[]) => rows.map((r) => (r.kind === "entry" ? r.entry.name : r.kind === "more" ? `more:${r.hidden}` : `note:${r.text}`));

describe("file tree rows", () => {
  it("shows 200 entries and a more row, and all 450 after using it twice", async () => {
    const fs = new WorkspaceDouble();
    fs.dirs.set(
      "/r",
      Array.from({ length: 450 }, (_, i) => entry("/r", `f${String(i).padStart(3, "0")}`)),
    );
    const tree = makeTree(fs);
    await tree.start();
    let rows = tree.rows();
    expect(rows).toHaveLength(201);
    expect(rows[200]).toMatchObject({ kind: "more", folder: "/r", hidden: 250 });
    tree.showMore("/r");
    expect(tree.rows().at(-1)).toMatchObject({ kind: "more", hidden: 50 });
    tree.showMore("/r");
    rows = tree.rows();
    expect(rows).toHaveLength(450);
    expect(rows.some((r) => r.kind === "more")).toBe(false);
  });

  it("puts folders first, then names without regard to case", async () => {
    const fs = new WorkspaceDouble();
    fs.dirs.set("/r", [entry("/r", "README.md"), entry("/r", "src", true), entry("/r", "build.rs"), entry("/r", "Docs", true)]);
    const tree = makeTree(fs);
    await tree.start();
    expect(names(tree.rows())).toEqual(["Docs", "src", "build.rs", "README.md"]);
  });

  it("notes a folder not answered yet, an empty one and a failed one, one level deeper", async () => {
    const fs = new WorkspaceDouble();
    fs.dirs.set("/r", [entry("/r", "a", true), entry("/r", "b", true), entry("/r", "c", true)]);
    fs.dirs.set("/r/a", []);
    const tree = makeTree(fs);
    await tree.start();
    tree.expand("/r/a");
    tree.expand("/r/c");
    // Before the listings answer: the loading note.
    expect(tree.rows()[1]).toMatchObject({ kind: "note", text: T.loading, depth: 1 });
    await settle();
    const rows = tree.rows();
    expect(names(rows)).toEqual(["a", `note:${T.empty}`, "b", "c", "note:/r/c: No such file or directory (os error 2)"]);
    expect(rows[4]).toMatchObject({ error: true, depth: 1 });
  });
});

describe("file tree watch", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function watchedTree() {
    const fs = new WorkspaceDouble();
    fs.dirs.set("/r", [entry("/r", "a", true), entry("/r", "x.txt")]);
    fs.dirs.set("/r/a", [entry("/r/a", "b", true)]);
    fs.dirs.set("/r/a/b", [entry("/r/a/b", "c.txt")]);
    fs.git = { branch: "main", ahead: 0, behind: 0, files: [] };
    fs.present.add("/r/.git");
    const tree = makeTree(fs);
    await tree.start();
    tree.expand("/r/a");
    await settle();
    fs.reset();
    return { fs, tree };
  }

  const lists = (fs: WorkspaceDouble) => fs.named("fs_list").map((a) => a.dir);

  it.each([
    { what: "a change in a never-expanded folder", batch: { kind: "modify", paths: ["/r/a/b/c.txt"] }, listed: [] },
    { what: "a file created in a listed folder", batch: { kind: "create", paths: ["/r/a/new.txt"] }, listed: ["/r/a"] },
    { what: "a file changed in the root", batch: { kind: "modify", paths: ["/r/x.txt"] }, listed: ["/r"] },
    { what: "a listed folder removed", batch: { kind: "remove", paths: ["/r/a"] }, listed: ["/r", "/r/a"] },
    { what: "a rename in the root", batch: { kind: "rename", paths: ["/r/x.txt", "/r/y.txt"] }, listed: ["/r"] },
  ] as const)("$what lists again only the marked folders that have a listing", async ({ batch, listed }) => {
    const { fs } = await watchedTree();
    fs.watchHandler!({ kind: batch.kind, paths: [...batch.paths] });
    await vi.advanceTimersByTimeAsync(249);
    expect(lists(fs)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(lists(fs).sort()).toEqual([...listed].sort());
    expect(fs.named("git_status")).toHaveLength(1);
  });

  it("joins batches within the 2 s spacing into one refresh", async () => {
    const { fs } = await watchedTree();
    const rename = () => fs.watchHandler!({ kind: "rename", paths: ["/r/x.txt", "/r/y.txt"] });
    rename();
    rename();
    await vi.advanceTimersByTimeAsync(250);
    expect(lists(fs)).toEqual(["/r"]);
    rename();
    await vi.advanceTimersByTimeAsync(500);
    rename();
    // The next refresh comes 2000 ms after the first one (at 250 ms).
    await vi.advanceTimersByTimeAsync(1499);
    expect(lists(fs)).toEqual(["/r"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(lists(fs)).toEqual(["/r", "/r"]);
  });

  it("5,000 changes within 2 s list each marked folder at most twice", async () => {
    const fs = new WorkspaceDouble();
    const folders = Array.from({ length: 50 }, (_, i) => `/r/d${i}`);
    fs.dirs.set(
      "/r",
      folders.map((f) => entry("/r", f.slice(3), true)),
    );
    for (const f of folders) fs.dirs.set(f, [entry(f, "x.ts")]);
    fs.git = { branch: "main", ahead: 0, behind: 0, files: [] };
    const tree = makeTree(fs);
    await tree.start();
    for (const f of folders) tree.expand(f);
    await settle();
    fs.reset();
    // 50 batches of 100 paths, one every 40 ms: 5,000 changes spread over 2 s.
    for (let b = 0; b < 50; b++) {
      const paths = Array.from({ length: 100 }, (_, i) => `${folders[(b + i) % 50]}/f${b}-${i}.ts`);
      fs.watchHandler!({ kind: b % 2 === 0 ? "create" : "modify", paths });
      await vi.advanceTimersByTimeAsync(40);
    }
    await vi.advanceTimersByTimeAsync(5000);
    const perFolder = new Map<string, number>();
    for (const { dir } of fs.named("fs_list")) perFolder.set(String(dir), (perFolder.get(String(dir)) ?? 0) + 1);
    expect(perFolder.size).toBe(50);
    expect(Math.max(...perFolder.values())).toBeLessThanOrEqual(2);
    expect(fs.named("git_status").length).toBeLessThanOrEqual(2);
  });

  it("without a repository shows no branch and asks git again only on Atualizar", async () => {
    const fs = new WorkspaceDouble();
    fs.dirs.set("/r", [entry("/r", "x.txt")]);
    fs.git = null;
    const tree = makeTree(fs);
    await tree.start();
    expect(tree.branch).toBeNull();
    expect(tree.gitAnswered).toBe(false);
    fs.watchHandler!({ kind: "modify", paths: ["/r/x.txt"] });
    await vi.advanceTimersByTimeAsync(3000);
    expect(fs.named("git_status")).toHaveLength(1);
    expect(fs.named("fs_list")).toHaveLength(2);
    await tree.refreshAll();
    expect(fs.named("git_status")).toHaveLength(2);
  });

  it("a failed watch is reported and the retry starts the panel again", async () => {
    const fs = new WorkspaceDouble();
    fs.dirs.set("/r", []);
    fs.failures.fs_watch = "too many watches";
    const tree = makeTree(fs);
    await tree.start();
    expect(tree.watchFailed).toBe(true);
    delete fs.failures.fs_watch;
    await tree.restart();
    expect(tree.watchFailed).toBe(false);
    expect(fs.named("fs_watch")).toHaveLength(2);
    tree.stop();
    expect(fs.named("fs_unwatch")).toEqual([{ watchId: "w1" }]);
  });
});

describe("git badges", () => {
  it.each([
    {
      what: "root at the repository's top",
      root: "/repo",
      files: [
        { path: "src/deep/a.ts", status: "M", staged: false },
        { path: "new.txt", status: "?", staged: false },
      ],
      expect: { "/repo/new.txt": "?", "/repo/src": "M", "/repo/src/deep": "M", "/repo/src/deep/a.ts": "M", "/repo/other": undefined },
    },
    {
      what: "root below the top folder",
      root: "/repo/sub",
      files: [
        { path: "sub/d/z.ts", status: "A", staged: true },
        { path: "elsewhere.txt", status: "M", staged: false },
      ],
      expect: { "/repo/sub/d": "M", "/repo/sub/d/z.ts": "A", "/repo/sub/sub": undefined, "/repo/sub/elsewhere.txt": undefined },
    },
  ])("$what", async ({ root, files, expect: badges }) => {
    const fs = new WorkspaceDouble();
    fs.dirs.set(root, []);
    fs.present.add("/repo/.git");
    fs.git = { branch: "work", ahead: 2, behind: 1, files };
    const tree = makeTree(fs, root);
    await tree.start();
    expect(tree.branch).toBe("work");
    expect(tree.topFolder).toBe("/repo");
    for (const [path, letter] of Object.entries(badges)) {
      const isDir = !/\.\w+$/.test(path);
      expect([path, tree.badge(path, isDir)]).toEqual([path, letter]);
    }
  });

  it("an entry row carries its badge", async () => {
    const fs = new WorkspaceDouble();
    fs.dirs.set("/repo", [entry("/repo", "src", true), entry("/repo", "a.txt")]);
    fs.present.add("/repo/.git");
    fs.git = { branch: "main", ahead: 0, behind: 0, files: [{ path: "src/x.c", status: "D", staged: false }] };
    const tree = makeTree(fs, "/repo");
    await tree.start();
    expect(tree.rows().map((r) => (r.kind === "entry" ? r.badge : null))).toEqual(["M", undefined]);
  });
});
