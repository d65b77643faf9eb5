// Control sequences taken out of terminal output before it is held. A shell
// that asks where the cursor is (ESC [6n) waits for an answer, so each query is
// counted for the caller to answer; job output also loses the window-size
// reports and focus-event switches that would otherwise move or resize the view.
//
// Output arrives in pieces, and a sequence may be cut between two of them: an
// unfinished control sequence at the end of a piece is held back and joined to
// the next one, so it is neither shown half nor answered twice.

// Terminal output is made of escape sequences: matching the ESC byte is the point.
/* eslint-disable no-control-regex */
const CURSOR_QUERY = /\x1b\[6n/g;
const JOB_SEQUENCES = /\x1b\[6n|\x1b\[8;\d*;\d*t|\x1b\[\?1004[hl]/g;
/** An escape at the very end that a following piece could still complete. */
const UNFINISHED = /\x1b(?:\[[0-9;?]{0,15})?$/;
/* eslint-enable no-control-regex */

export interface Filtered {
  text: string;
  /** Cursor-position queries removed. */
  queries: number;
}

export class OutputFilter {
  private held = "";

  private constructor(private readonly pattern: RegExp) {}

  /** For a shell: cursor queries go. */
  static forShell(): OutputFilter {
    return new OutputFilter(CURSOR_QUERY);
  }

  /** For a job's output: cursor queries, window-size sequences and focus-report switches go. */
  static forJob(): OutputFilter {
    return new OutputFilter(JOB_SEQUENCES);
  }

  take(piece: string): Filtered {
    let text = this.held + piece;
    this.held = "";
    const tail = UNFINISHED.exec(text);
    if (tail) {
      this.held = tail[0];
      text = text.slice(0, tail.index);
    }
    return this.strip(text);
  }

  /** The output has ended: what was held back is let through. */
  flush(): Filtered {
    const text = this.held;
    this.held = "";
    return this.strip(text);
  }

  private strip(text: string): Filtered {
    let queries = 0;
    const out = text.replace(this.pattern, (m) => {
      if (m === "\x1b[6n") queries++;
      return "";
    });
    return { text: out, queries };
  }
}

/** What a shell reads as the answer to a cursor-position query. */
export const CURSOR_ANSWER = "\x1b[1;1R";
