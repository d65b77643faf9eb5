// Reading a background job's output while a view shows it: reads of at most
// 262,144 bytes from the next byte, at most 64 in a row, ending at an empty
// chunk or once the total is reached. New activity starts another run. An
// answer that says the engine dropped earlier output, after the first read,
// leaves a line saying so.

import type { OutputBuffer } from "./buffers";
import { TERMINAL_TEXTS as T } from "./texts";

export const READS_IN_A_ROW = 64;

export interface JobChunk {
  reset?: boolean;
  chunk: string;
  nextByte: number;
  totalBytes: number;
}

export interface JobReadingDeps {
  read(tabId: string, jobId: string, fromByte: number): Promise<JobChunk>;
  buffer(id: string): OutputBuffer;
  shown(id: string): boolean;
  write(id: string, text: string): void;
  failed(id: string, err: unknown): void;
}

export class JobReading {
  private readonly running = new Set<string>();
  /** Activity that came while a run was on: the run goes on for it. */
  private readonly again = new Set<string>();

  constructor(private readonly deps: JobReadingDeps) {}

  /** Reads what is new when the entry is shown; a run already going picks it up. */
  pump(tabId: string, id: string, jobId: string): void {
    if (!this.deps.shown(id)) return;
    if (this.running.has(id)) {
      this.again.add(id);
      return;
    }
    this.running.add(id);
    void this.run(tabId, id, jobId).finally(() => {
      this.running.delete(id);
      if (this.again.delete(id)) this.pump(tabId, id, jobId);
    });
  }

  private async run(tabId: string, id: string, jobId: string): Promise<void> {
    for (let reads = 0; reads < READS_IN_A_ROW; reads++) {
      if (!this.deps.shown(id)) return;
      this.again.delete(id);
      const from = this.deps.buffer(id).nextByte;
      let answer: JobChunk;
      try {
        answer = await this.deps.read(tabId, jobId, from);
      } catch (err) {
        this.deps.failed(id, err);
        return;
      }
      const b = this.deps.buffer(id);
      // The buffer may have been evicted meanwhile: its reading starts over.
      if (b.nextByte !== from) return;
      let text = typeof answer.chunk === "string" ? answer.chunk : "";
      if (answer.reset && from > 0) {
        const own = b.text === "" || b.text.endsWith("\n") ? "" : "\r\n";
        text = `${own}${T.outputDiscarded}\r\n${text}`;
      }
      if (typeof answer.nextByte === "number") b.nextByte = answer.nextByte;
      if (typeof answer.totalBytes === "number") b.totalBytes = answer.totalBytes;
      if (text) this.deps.write(id, text);
      if (!answer.chunk || b.nextByte >= b.totalBytes) return;
    }
  }
}
