// Cursors into terminal output for phones: "key.generation.offset". The key is
// a short base-36 name for the terminal, kept while a phone follows it and
// forgotten 15 s after the last read; the generation counts the output's
// resets; the offset counts units since the terminal began, so text cut from
// the front of the held output does not move it.

export const TERMINAL_WINDOW = 16_384;
export const KEY_LIFETIME_MS = 15_000;

/** What the cursor logic needs of a terminal's held output. */
export interface HeldOutput {
  readonly text: string;
  /** Units cut from the front so far. */
  readonly dropped: number;
  /** Times the output was cleared and written anew. */
  readonly resets: number;
}

interface Followed {
  key: string;
  timer: ReturnType<typeof setTimeout> | undefined;
  source: HeldOutput | undefined;
  generation: number;
  lastResets: number;
}

export interface OutputAnswer {
  text: string;
  cursor: string;
  reset: boolean;
  cut?: true;
}

export class TerminalCursors {
  private readonly byTerminal = new Map<string, Followed>();
  private counter = 0;

  /** Answers a read of a terminal's output after `after` (a cursor from an earlier answer). */
  read(terminalId: string, output: HeldOutput, after: string | undefined): OutputAnswer {
    const f = this.follow(terminalId, output);
    const end = output.dropped + output.text.length;
    const parts = after?.split(".") ?? [];
    if (parts.length === 3 && parts[0] === f.key && parts[1] === String(f.generation) && /^\d+$/.test(parts[2]!)) {
      const offset = Number(parts[2]);
      if (offset >= output.dropped && offset <= end && end - offset <= TERMINAL_WINDOW) {
        return { text: output.text.slice(offset - output.dropped), cursor: this.cursor(f, end), reset: false };
      }
    }
    const answer: OutputAnswer = { text: output.text.slice(-TERMINAL_WINDOW), cursor: this.cursor(f, end), reset: true };
    if (output.text.length > TERMINAL_WINDOW || output.dropped > 0) answer.cut = true;
    return answer;
  }

  forget(terminalId: string): void {
    const f = this.byTerminal.get(terminalId);
    if (f?.timer !== undefined) clearTimeout(f.timer);
    this.byTerminal.delete(terminalId);
  }

  dispose(): void {
    for (const id of [...this.byTerminal.keys()]) this.forget(id);
  }

  private follow(terminalId: string, output: HeldOutput): Followed {
    let f = this.byTerminal.get(terminalId);
    if (!f) {
      f = { key: (++this.counter).toString(36), timer: undefined, source: output, generation: 0, lastResets: output.resets };
      this.byTerminal.set(terminalId, f);
    } else if (f.source !== output || f.lastResets !== output.resets) {
      // A new buffer (the old one was let go) or a cleared one: earlier offsets mean nothing now.
      f.generation++;
      f.source = output;
      f.lastResets = output.resets;
    }
    if (f.timer !== undefined) clearTimeout(f.timer);
    f.timer = setTimeout(() => this.byTerminal.delete(terminalId), KEY_LIFETIME_MS);
    return f;
  }

  private cursor(f: Followed, offset: number): string {
    return `${f.key}.${f.generation}.${offset}`;
  }
}
