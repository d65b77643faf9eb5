import { describe, expect, it } from "vitest";
import { ChunkDecoder } from "../../src/rpc/chunks";
import type { Frame } from "../../src/rpc/messages";
import { b64 } from "../helpers";

const chunk = (over: Record<string, unknown>): Frame => ({
  type: "rpc_chunk",
  chunkId: "c1",
  index: 0,
  count: 2,
  byteLength: 10,
  data: b64("abcde"),
  ...over,
});
const errors = (out: Frame[]) => out.filter((f) => f.type === "rpc_frame_error").map((f) => f.error);

describe("ChunkDecoder", () => {
  it("reassembles a frame split into pieces, multi-byte characters across the cut", () => {
    const text = JSON.stringify({ type: "message_end", text: "ação ✓" });
    const bytes = Buffer.from(text, "utf8");
    const cutAt = text.indexOf("ç") + 1; // inside the two bytes of "ç"
    const d = new ChunkDecoder();
    const base = { chunkId: "big", count: 2, byteLength: bytes.length };
    expect(d.push(chunk({ ...base, index: 0, data: b64(bytes.subarray(0, cutAt)) }))).toEqual([]);
    expect(d.push(chunk({ ...base, index: 1, data: b64(bytes.subarray(cutAt)) }))).toEqual([{ type: "message_end", text: "ação ✓" }]);
    expect(d.inProgress).toBe(false);
  });

  it("passes other frames through and reports an interrupted sequence before them", () => {
    const d = new ChunkDecoder();
    expect(d.push({ type: "agent_start" })).toEqual([{ type: "agent_start" }]);
    d.push(chunk({}));
    expect(d.push({ type: "notice" })).toEqual([{ type: "rpc_frame_error", error: "rpc_chunk sequence c1 interrupted by notice" }, { type: "notice" }]);
  });

  it.each([
    ["empty chunkId", chunk({ chunkId: "" }), "rpc_chunk: invalid chunkId"],
    ["count 0", chunk({ count: 0 }), "rpc_chunk: invalid count"],
    ["fractional count", chunk({ count: 1.5 }), "rpc_chunk: invalid count"],
    ["index = count", chunk({ index: 2 }), "rpc_chunk: invalid index"],
    ["negative index", chunk({ index: -1 }), "rpc_chunk: invalid index"],
    ["byteLength 0", chunk({ byteLength: 0 }), "rpc_chunk: invalid byteLength"],
    ["data missing", chunk({ data: 5 }), "rpc_chunk: invalid data"],
    ["start not at 0", chunk({ index: 1 }), "rpc_chunk: sequence c1 started at index 1"],
    ["bad base64", chunk({ data: "!!!!" }), "rpc_chunk: c1[0] is not valid base64"],
    ["overflow", chunk({ count: 2, byteLength: 3 }), "rpc_chunk: c1 exceeds declared byteLength"],
    ["short total", chunk({ count: 1, byteLength: 9 }), "rpc_chunk: c1 received 5 bytes, declared 9"],
    ["not UTF-8", chunk({ count: 1, byteLength: 2, data: b64(new Uint8Array([0xc3, 0x28])) }), "rpc_chunk: c1 is not valid UTF-8"],
    ["not JSON", chunk({ count: 1, byteLength: 5 }), "rpc_chunk: c1 is not valid JSON"],
    ["not a frame", chunk({ count: 1, byteLength: 7, data: b64("[1,2,3]") }), "rpc_chunk: c1 did not decode to a frame object"],
  ])("refuses %s", (_name, frame, text) => {
    const d = new ChunkDecoder();
    expect(errors(d.push(frame))).toEqual([text]);
    expect(d.inProgress).toBe(false);
  });

  it.each([
    ["a second piece with index 2", chunk({ index: 2, count: 3, byteLength: 15 }), "rpc_chunk: c1 expected index 1, got 2"],
    ["another id", chunk({ chunkId: "c2", index: 1, count: 3, byteLength: 15 }), "rpc_chunk: c2 interleaved with c1"],
    ["a changed count", chunk({ index: 1, count: 4, byteLength: 15 }), "rpc_chunk: c1 count/byteLength changed mid-sequence"],
    ["a changed byteLength", chunk({ index: 1, count: 3, byteLength: 16 }), "rpc_chunk: c1 count/byteLength changed mid-sequence"],
  ])("abandons the sequence on %s and starts afresh at index 0", (_name, bad, text) => {
    const d = new ChunkDecoder();
    expect(d.push(chunk({ count: 3, byteLength: 15 }))).toEqual([]);
    expect(d.push(bad)).toEqual([{ type: "rpc_frame_error", error: text }]);
    expect(d.inProgress).toBe(false);
    const whole = JSON.stringify({ type: "x" });
    expect(d.push(chunk({ chunkId: "c3", count: 1, byteLength: whole.length, data: b64(whole) }))).toEqual([{ type: "x" }]);
  });

  it("refuses a byteLength one above the limit at the first piece", () => {
    const d = new ChunkDecoder(100);
    expect(errors(d.push(chunk({ byteLength: 101 })))).toEqual(["rpc_chunk: byteLength 101 exceeds limit 100"]);
    expect(errors(d.push(chunk({ byteLength: 100 })))).toEqual([]);
  });
});
