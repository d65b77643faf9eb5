// The held output of terminal entries. Each buffer keeps its last 1,048,576
// characters and counts what it cut from the front; all of them together stay
// under 16,777,216: buffers nobody is showing go first, least recently written
// first, and if that is not enough the largest one is cut from the front.

import type { FrameUpdates } from "./updates";

export const ENTRY_LIMIT = 1_048_576;
export const TOTAL_LIMIT = 16_777_216;

export interface OutputBuffer {
  text: string;
  /** Characters cut from the front so far. */
  dropped: number;
  /** Jobs: the next byte to ask the engine for, and the output's total size. */
  nextByte: number;
  totalBytes: number;
  /** How many views show it. */
  viewers: number;
  /** Order of the last write, for eviction. */
  writtenAt: number;
}

export interface BufferLimits {
  entry: number;
  total: number;
}

export class OutputBuffers {
  private readonly buffers = new Map<string, OutputBuffer>();
  private held = 0;
  private writes = 0;

  constructor(
    private readonly updates: FrameUpdates,
    private readonly limits: BufferLimits = { entry: ENTRY_LIMIT, total: TOTAL_LIMIT },
  ) {}

  get(id: string): OutputBuffer | undefined {
    return this.buffers.get(id);
  }

  /** The buffer of an entry, made empty when it has none (or was evicted). */
  ensure(id: string): OutputBuffer {
    let b = this.buffers.get(id);
    if (!b) {
      b = { text: "", dropped: 0, nextByte: 0, totalBytes: 0, viewers: 0, writtenAt: this.writes };
      this.buffers.set(id, b);
    }
    return b;
  }

  /** Characters held in all buffers. */
  get total(): number {
    return this.held;
  }

  append(id: string, text: string): void {
    if (!text) return;
    const b = this.ensure(id);
    this.set(b, b.text + text);
    this.updates.append(id, text);
    this.enforceTotal(id);
  }

  replace(id: string, text: string): void {
    const b = this.ensure(id);
    this.set(b, text);
    this.updates.reset(id, b.text);
    this.enforceTotal(id);
  }

  /** A view opens (+1) or closes (-1) on the entry. */
  show(id: string, delta: 1 | -1): void {
    const b = this.ensure(id);
    b.viewers = Math.max(0, b.viewers + delta);
    if (delta < 0) this.enforceTotal(id);
  }

  drop(id: string): void {
    const b = this.buffers.get(id);
    if (!b) return;
    this.held -= b.text.length;
    this.buffers.delete(id);
  }

  private set(b: OutputBuffer, text: string): void {
    const over = text.length - this.limits.entry;
    if (over > 0) {
      b.dropped += over;
      text = text.slice(over);
    }
    this.held += text.length - b.text.length;
    b.text = text;
    b.writtenAt = ++this.writes;
  }

  private enforceTotal(justWritten: string): void {
    if (this.held <= this.limits.total) return;
    const unseen = [...this.buffers]
      .filter(([id, b]) => b.viewers === 0 && id !== justWritten)
      .sort((a, b) => a[1].writtenAt - b[1].writtenAt);
    for (const [id] of unseen) {
      if (this.held <= this.limits.total) return;
      this.drop(id);
      this.updates.reset(id, "");
    }
    // The buffer just written goes last: it is the most recent of all.
    const own = this.buffers.get(justWritten);
    if (this.held > this.limits.total && own && own.viewers === 0) {
      this.drop(justWritten);
      this.updates.reset(justWritten, "");
    }
    while (this.held > this.limits.total) {
      let largest: OutputBuffer | undefined;
      for (const b of this.buffers.values()) if (!largest || b.text.length > largest.text.length) largest = b;
      if (!largest || largest.text.length === 0) return;
      const cut = Math.min(largest.text.length, this.held - this.limits.total);
      largest.dropped += cut;
      largest.text = largest.text.slice(cut);
      this.held -= cut;
    }
  }
}
