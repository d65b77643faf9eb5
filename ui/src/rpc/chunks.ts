// Reassembly of frames that the agent sent as rpc_chunk pieces. At most one
// sequence is in progress; any fault abandons it and yields one frame error.

import { RPC_TEXTS as T } from "./texts";
import type { Frame } from "./messages";

export const DEFAULT_REASSEMBLY_LIMIT = 67_108_864;

interface Sequence {
  chunkId: string;
  count: number;
  byteLength: number;
  pieces: Uint8Array[];
  received: number;
}

export function frameError(error: string): Frame {
  return { type: "rpc_frame_error", error };
}

/** A JSON value that is an object with a string `type`. */
export function isFrame(value: unknown): value is Frame {
  return value !== null && typeof value === "object" && !Array.isArray(value) && typeof (value as { type?: unknown }).type === "string";
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

export function decodeBase64(text: string): Uint8Array | null {
  if (!BASE64.test(text)) return null;
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

const isInt = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v);

export class ChunkDecoder {
  limit: number;
  private seq: Sequence | null = null;

  constructor(limit = DEFAULT_REASSEMBLY_LIMIT) {
    this.limit = limit;
  }

  get inProgress(): boolean {
    return this.seq !== null;
  }

  /** Feeds one frame; returns the frames that come out, in order. */
  push(frame: Frame): Frame[] {
    if (frame.type !== "rpc_chunk") {
      if (!this.seq) return [frame];
      const id = this.seq.chunkId;
      this.seq = null;
      return [frameError(T.chunkInterrupted(id, frame.type)), frame];
    }
    const result = this.chunk(frame as Frame & Record<string, unknown>);
    if (typeof result === "string") {
      this.seq = null;
      return [frameError(result)];
    }
    return result ? [result] : [];
  }

  // A reassembled frame, null while more pieces are due, or the fault's text.
  private chunk(c: Record<string, unknown>): Frame | null | string {
    const { chunkId, count, index, byteLength, data } = c;
    if (typeof chunkId !== "string" || chunkId === "") return T.chunkInvalid("chunkId");
    if (!isInt(count) || count < 1) return T.chunkInvalid("count");
    if (!isInt(index) || index < 0 || index >= count) return T.chunkInvalid("index");
    if (!isInt(byteLength) || byteLength < 1) return T.chunkInvalid("byteLength");
    if (byteLength > this.limit) return T.chunkTooLarge(byteLength, this.limit);
    if (typeof data !== "string") return T.chunkInvalid("data");

    let seq = this.seq;
    if (!seq) {
      if (index !== 0) return T.chunkBadStart(chunkId, index);
      seq = { chunkId, count, byteLength, pieces: [], received: 0 };
      this.seq = seq;
    } else {
      if (chunkId !== seq.chunkId) return T.chunkInterleaved(chunkId, seq.chunkId);
      if (count !== seq.count || byteLength !== seq.byteLength) return T.chunkChanged(chunkId);
      if (index !== seq.pieces.length) return T.chunkIndex(chunkId, seq.pieces.length, index);
    }

    const bytes = decodeBase64(data);
    if (!bytes) return T.chunkBase64(chunkId, index);
    seq.pieces.push(bytes);
    seq.received += bytes.length;
    if (seq.received > seq.byteLength) return T.chunkOverflow(chunkId);
    if (seq.pieces.length < seq.count) return null;

    this.seq = null;
    if (seq.received !== seq.byteLength) return T.chunkShort(chunkId, seq.received, seq.byteLength);
    const all = new Uint8Array(seq.byteLength);
    let at = 0;
    for (const p of seq.pieces) {
      all.set(p, at);
      at += p.length;
    }
    let text: string;
    try {
      text = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(all);
    } catch {
      return T.chunkUtf8(chunkId);
    }
    let value: unknown;
    try {
      value = JSON.parse(text);
    } catch {
      return T.chunkJson(chunkId);
    }
    return isFrame(value) ? value : T.chunkNotFrame(chunkId);
  }
}
