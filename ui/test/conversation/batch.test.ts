import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FrameBatcher, type BatchScheduler } from "../../src/conversation/batch";
import type { Frame } from "../../src/rpc/messages";

// Display frames come every 16 ms while visible; none while hidden.
function scheduler(hidden: { value: boolean }): BatchScheduler {
  return {
    requestFrame: (cb) => setTimeout(cb, 16),
    cancelFrame: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    setTimer: (cb, ms) => setTimeout(cb, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    isHidden: () => hidden.value,
  };
}
const upd = (n: number): Frame => ({ type: "message_update", n });
const prog = (n: number): Frame => ({ type: "subagent_progress", n });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("FrameBatcher", () => {
  it("applies streaming frames together at the next display frame", () => {
    const applied: Frame[][] = [];
    const b = new FrameBatcher((_tab, frames) => applied.push(frames), scheduler({ value: false }));
    b.push("t", upd(1));
    b.push("t", prog(2));
    expect(applied).toEqual([]);
    vi.advanceTimersByTime(16);
    expect(applied).toEqual([[upd(1), prog(2)]]);
    vi.advanceTimersByTime(500);
    expect(applied).toHaveLength(1);
  });

  it("collects a sub-agent's streamed deltas too, but not its message or tool ends", () => {
    const applied: Frame[][] = [];
    const b = new FrameBatcher((_tab, frames) => applied.push(frames), scheduler({ value: false }));
    const delta = (id: string): Frame => ({ type: "subagent_message", event: "update", subagentId: id });
    b.push("t", delta("s1"));
    b.push("t", delta("s2"));
    b.push("t", { type: "subagent_tool", event: "update", subagentId: "s1" });
    expect(applied).toEqual([[delta("s1"), delta("s2"), { type: "subagent_tool", event: "update", subagentId: "s1" }]]);
    b.push("t", delta("s1"));
    b.push("t", { type: "subagent_message", event: "end", subagentId: "s1" });
    expect(applied).toHaveLength(2);
    b.push("t", { type: "message_update", event: "update" });
    expect(applied).toHaveLength(2);
  });

  it("applies what was collected before any other frame of the same tab, in order", () => {
    const applied: [string, Frame[]][] = [];
    const b = new FrameBatcher((tab, frames) => applied.push([tab, frames]), scheduler({ value: false }));
    b.push("a", upd(1));
    b.push("b", upd(2));
    b.push("a", { type: "message_end" });
    expect(applied).toEqual([["a", [upd(1), { type: "message_end" }]]]);
    expect(b.held("b")).toBe(1);
  });

  it("applies every 250 ms while hidden and at once when the page shows again", () => {
    const hidden = { value: true };
    const applied: Frame[][] = [];
    const b = new FrameBatcher((_t, f) => applied.push(f), scheduler(hidden));
    b.push("t", upd(1));
    vi.advanceTimersByTime(249);
    expect(applied).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(applied).toEqual([[upd(1)]]);
    b.push("t", upd(2));
    hidden.value = false;
    b.visibilityChanged();
    expect(applied).toEqual([[upd(1)], [upd(2)]]);
  });

  it("holds at most 64 frames while hidden: applies first when one is a message_update, else drops the oldest", () => {
    const applied: Frame[][] = [];
    const b = new FrameBatcher((_t, f) => applied.push(f), scheduler({ value: true }));
    for (let i = 0; i < 64; i++) b.push("p", prog(i));
    b.push("p", prog(64));
    expect(applied).toEqual([]);
    expect(b.held("p")).toBe(64);
    b.flush("p");
    expect(applied[0]![0]).toEqual(prog(1));
    for (let i = 0; i < 63; i++) b.push("m", prog(i));
    b.push("m", upd(63));
    b.push("m", prog(64));
    expect(applied[1]).toHaveLength(64);
    expect(b.held("m")).toBe(1);
  });
});
