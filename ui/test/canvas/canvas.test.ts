import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { arrowStep, cardPosition, cardPositions, moveCard, zoomAt, CanvasBoard, CanvasBoards, canvasId, CANVAS_TEXTS, emptyLayout, layoutText, parseLayout } from "../../src/canvas";
import { settle } from "../native";
import { quietLog } from "../helpers";

/** A canvas store in memory: stored texts by id, the saves it was asked for. */
function fakeStore(stored: Record<string, string | Error> = {}) {
  const saves: { id: string; json: string }[] = [];
  let failSaves = false;
  return {
    saves,
    failNext: (on: boolean) => (failSaves = on),
    deps: {
      load: async (id: string) => {
        const v = stored[id];
        if (v instanceof Error) throw v.message;
        return v ?? null;
      },
      save: async (id: string, json: string) => {
        if (failSaves) throw "disco cheio";
        saves.push({ id, json });
        stored[id] = json;
        return null;
      },
      log: quietLog(),
    },
  };
}

const move = (id: string, x: number, y: number) => (l: ReturnType<typeof emptyLayout>) => ({ ...l, positions: { ...l.positions, [id]: { x, y } } });

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("canvas layout text", () => {
  it.each([
    ['{"version":1,"positions":{"chat":{"x":1,"y":2}},"pinned":["chat"],"viewport":{"x":0,"y":0,"zoom":1.5},"collapsed":[]}', true],
    ['{"version":1}', true],
    ['{"version":2,"positions":{}}', false],
    ["[1]", false],
    ["not json", false],
    ["", false],
    ['{"version":1,"positions":{"a":{"x":"1","y":2}}}', false],
    ['{"version":1,"viewport":{"x":0,"y":0,"zoom":0}}', false],
    ['{"version":1,"pinned":"chat"}', false],
  ])("%s readable: %s", (text, readable) => {
    expect(parseLayout(text) !== undefined).toBe(readable);
  });

  it("writes an empty board as version 1 and reads back what it wrote", () => {
    expect(layoutText(emptyLayout())).toBe('{"version":1,"positions":{},"pinned":[],"collapsed":[]}');
    const l = { ...emptyLayout(), positions: { t: { x: -4, y: 9.5 } }, viewport: { x: 1, y: 2, zoom: 0.5 }, collapsed: ["t"] };
    expect(parseLayout(layoutText(l))).toEqual(l);
  });

  it.each([
    ["/a/sessions/p/2025-06-01T10-00-00_x.jsonl", "2025-06-01T10-00-00_x"],
    ["C:\\s\\abc.jsonl", "abc"],
    [undefined, undefined],
  ])("names the canvas of %s %s", (file, id) => {
    expect(canvasId(file)).toBe(id);
  });
});

describe("canvas board", () => {
  it("three changes within 400 ms give one save, of the last layout", async () => {
    const store = fakeStore();
    const board = new CanvasBoard(store.deps);
    await board.attach("/s/p/conv.jsonl");
    board.change(move("chat", 1, 1));
    await settle(150);
    board.change(move("chat", 2, 2));
    await settle(150);
    board.change(move("chat", 3, 3));
    await settle(399);
    expect(store.saves).toEqual([]);
    await settle(1);
    expect(store.saves).toHaveLength(1);
    expect(store.saves[0]!.id).toBe("conv");
    expect(parseLayout(store.saves[0]!.json)!.positions.chat).toEqual({ x: 3, y: 3 });
  });

  it("null gives an empty board; a stored board is loaded", async () => {
    const text = layoutText({ ...emptyLayout(), pinned: ["chat"] });
    const store = fakeStore({ kept: text });
    const fresh = new CanvasBoard(store.deps);
    await fresh.attach("/s/p/new.jsonl");
    expect(fresh.state.value).toBe("ready");
    expect(fresh.layout.value).toEqual(emptyLayout());
    const kept = new CanvasBoard(store.deps);
    await kept.attach("/s/p/kept.jsonl");
    expect(kept.layout.value.pinned).toEqual(["chat"]);
  });

  it.each([
    ["an unreadable text", "{broken"],
    ["a failed load", new Error("/c/canvas/x.json: invalid utf-8")],
  ])("%s is never overwritten: saving stops and the board says so", async (_, stored) => {
    const store = fakeStore({ x: stored });
    const board = new CanvasBoard(store.deps);
    await board.attach("/s/p/x.jsonl");
    board.change(move("chat", 5, 5));
    await board.flush();
    await settle(1000);
    expect(store.saves).toEqual([]);
    expect(board.state.value).toBe("unreadable");
    expect(board.problem.value).toBe(CANVAS_TEXTS.unreadable);
    expect(board.layout.value.positions.chat).toEqual({ x: 5, y: 5 }); // the session's own arrangement still works
  });

  it("without a session file the board lives in memory, and is saved once the file is known", async () => {
    const store = fakeStore();
    const board = new CanvasBoard(store.deps);
    await board.attach(undefined);
    board.change(move("chat", 7, 7));
    await settle(1000);
    expect(store.saves).toEqual([]);
    await board.attach("/s/p/later.jsonl");
    await settle(400);
    expect(store.saves.map((s) => s.id)).toEqual(["later"]);
  });

  it("flush saves a pending change at once; a failed save is retried with the next change", async () => {
    const store = fakeStore();
    const board = new CanvasBoard(store.deps);
    await board.attach("/s/p/c.jsonl");
    store.failNext(true);
    board.change(move("a", 1, 1));
    await board.flush();
    expect(store.saves).toEqual([]);
    store.failNext(false);
    board.change(move("b", 2, 2));
    await board.flush();
    expect(store.saves).toHaveLength(1);
    expect(Object.keys(parseLayout(store.saves[0]!.json)!.positions)).toEqual(["a", "b"]);
  });
});

describe("canvas boards", () => {
  it("flush every pending save when asked (the page is hidden)", async () => {
    const store = fakeStore();
    const boards = new CanvasBoards(store.deps);
    const a = boards.board("t1", "/s/p/a.jsonl");
    const b = boards.board("t2", "/s/p/b.jsonl");
    await settle();
    a.change(move("chat", 1, 1));
    b.change(move("chat", 2, 2));
    await boards.flushAll();
    expect(store.saves.map((s) => s.id).sort()).toEqual(["a", "b"]);
    await settle(1000);
    expect(store.saves).toHaveLength(2);
  });

  it("a closed tab's pending change is saved when its board is let go", async () => {
    const store = fakeStore();
    const boards = new CanvasBoards(store.deps);
    const a = boards.board("t1", "/s/p/a.jsonl");
    boards.board("t2", "/s/p/b.jsonl");
    await settle();
    a.change(move("chat", 1, 1));
    boards.keepOnly(new Set(["t2"]));
    await settle();
    expect(store.saves.map((s) => s.id)).toEqual(["a"]);
  });
});

describe("canvas moves", () => {
  it("places unmoved cards on a grid and moved ones where they were put", () => {
    const l = moveCard(emptyLayout(), "b", { x: 10.4, y: -3.6 });
    expect(cardPosition(l, "a", 0)).toEqual({ x: 0, y: 0 });
    expect(cardPosition(l, "b", 1)).toEqual({ x: 10, y: -4 });
    expect(cardPosition(l, "c", 3)).toEqual({ x: 0, y: 324 });
  });

  it("fills the grid around moved cards, so none slides under another", () => {
    // "a" was moved into the second cell; the unmoved ones take the first free cells.
    const l = moveCard(emptyLayout(), "a", { x: 450, y: 10 });
    const at = cardPositions(l, ["chat", "a", "b", "c"]);
    expect(Object.fromEntries(at)).toEqual({ a: { x: 450, y: 10 }, chat: { x: 0, y: 0 }, b: { x: 888, y: 0 }, c: { x: 0, y: 324 } });
  });

  it.each([
    ["ArrowLeft", false, { x: -16, y: 0 }],
    ["ArrowDown", true, { x: 0, y: 64 }],
    ["Enter", false, undefined],
  ])("%s (shift %s) moves by %j", (key, shift, step) => {
    expect(arrowStep(key, shift)).toEqual(step);
  });

  it("zooms about the pointer and within its bounds", () => {
    const v = zoomAt({ x: 0, y: 0, zoom: 1 }, 2, { x: 100, y: 50 });
    expect(v).toEqual({ zoom: 2, x: -100, y: -50 });
    expect(zoomAt(v, 100, { x: 0, y: 0 }).zoom).toBe(3);
    expect(zoomAt(v, 0.001, { x: 0, y: 0 }).zoom).toBe(0.25);
  });
});
