// The held output of terminal entries. Each buffer keeps its last 1,048,576
// characters and counts what it cut from the front; all of them together stay
// under 16,777,216: buffers nobody is showing go first, least recently written
// first, and if that is not enough the largest one is cut from the front.

import type { FrameUpdates } from "./updates";

export const ENTRY_LIMIT = 1_048_576;
export const TOTAL_LIMIT = 16_777_216;

/**
 * One entry's held output. It is kept as the pieces it arrived in, so that a
 * full buffer cutting its front does not copy the whole text on every write.
 */
export class OutputBuffer {
  private pieces: string[] = [];
  private joined: string | undefined = "";
  /** Characters held. */
  length = 0;
  /** Characters cut from the front so far. */
  dropped = 0;
  /** Times the text was cleared to be written anew (a reader's earlier positions are void). */
  resets = 0;
  /** Jobs: the next byte to ask the engine for, and the output's total size. */
  nextByte = 0;
  totalBytes = 0;
  /** How many views show it. */
  viewers = 0;
  /** Order of the last write, for eviction. */
  writtenAt: number;

  constructor(writtenAt: number) {
    this.writtenAt = writtenAt;
  }

  get text(): string {
    if (this.joined === undefined) {
      this.joined = this.pieces.join("");
      this.pieces = this.joined ? [this.joined] : [];
    }
    return this.joined;
  }

  add(text: string): void {
    // Many small pieces (echoed keys) are joined now and then to keep cutting cheap.
    if (this.pieces.length >= 512) this.pieces = [this.pieces.join("")];
    this.pieces.push(text);
    this.length += text.length;
    this.joined = undefined;
  }

  clear(): void {
    this.resets++;
    this.pieces = [];
    this.length = 0;
    this.joined = "";
  }

  /** Cuts `count` characters from the front, counting them as dropped. */
  cut(count: number): void {
    count = Math.min(count, this.length);
    this.dropped += count;
    this.length -= count;
    let i = 0;
    while (count > 0 && i < this.pieces.length) {
      const p = this.pieces[i]!;
      if (p.length <= count) {
        count -= p.length;
        i++;
      } else {
        this.pieces[i] = p.slice(count);
        count = 0;
      }
    }
    this.pieces = this.pieces.slice(i);
    this.joined = undefined;
  }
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
      b = new OutputBuffer(this.writes);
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
    this.held += text.length;
    b.add(text);
    this.trimEntry(b);
    this.updates.append(id, text);
    this.enforceTotal(id);
  }

  replace(id: string, text: string): void {
    const b = this.ensure(id);
    this.held -= b.length;
    b.clear();
    this.held += text.length;
    b.add(text);
    this.trimEntry(b);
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
    this.held -= b.length;
    this.buffers.delete(id);
  }

  private trimEntry(b: OutputBuffer): void {
    const over = b.length - this.limits.entry;
    if (over > 0) {
      b.cut(over);
      this.held -= over;
    }
    b.writtenAt = ++this.writes;
  }

  private enforceTotal(justWritten: string): void {
    if (this.held <= this.limits.total) return;
    const unseen = [...this.buffers].filter(([id, b]) => b.viewers === 0 && id !== justWritten).sort((a, b) => a[1].writtenAt - b[1].writtenAt);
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
      for (const b of this.buffers.values()) if (!largest || b.length > largest.length) largest = b;
      if (!largest || largest.length === 0) return;
      const cut = Math.min(largest.length, this.held - this.limits.total);
      largest.cut(cut);
      this.held -= cut;
    }
  }
}
