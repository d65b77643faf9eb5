// The terminal of one entry: it writes the held output when it opens and
// appends the changes after, once per display frame; typing, size changes and
// the pane's chords go back to the entries.

import { useEffect, useRef, useState } from "preact/hooks";
import type { TerminalEntry, Terminals } from "../../terminals";
import { useApp } from "../app-context";
import type { TerminalKeyAction } from "../../terminals/keys";
import { XtermHost } from "./xterm-host";

const WRITE_SLICE = 16_384;

declare global {
  interface HTMLElement {
    /** Under automation (benchmarks): the terminal drawn in this box. */
    __kestrunTerm?: XtermHost["term"];
  }
}

export function TerminalView(props: { terminals: Terminals; entry: TerminalEntry; onKey: (action: TerminalKeyAction) => void; focusRef?: { current: (() => void) | null } }) {
  const { terminals, entry } = props;
  const pane = useApp().terminalsPane;
  const box = useRef<HTMLDivElement>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const onKey = useRef(props.onKey);
  onKey.current = props.onKey;
  useEffect(() => {
    const element = box.current;
    if (!element) return;
    const host: XtermHost = new XtermHost(element, {
      convertEol: entry.source === "call",
      onData: (data) => {
        void terminals.input(entry.id, data).then((error) => setNotice(error));
      },
      onResize: (cols, rows) => terminals.resize(entry.id, cols, rows),
      onKey: (action) => {
        if (action === "copy") void host.copy();
        else if (action === "paste") void host.paste();
        else onKey.current(action);
      },
    });
    if (typeof navigator !== "undefined" && navigator.webdriver) element.__kestrunTerm = host.term;
    // The terminal yields to the page only between writes: a frame's merged
    // output goes in slices, so a burst does not hold one long frame.
    const write = (text: string) => {
      for (let at = 0; at < text.length; at += WRITE_SLICE) host.term.write(text.slice(at, at + WRITE_SLICE));
    };
    const view = terminals.open(entry.id, (change) => {
      if (change.reset) host.term.reset();
      write(change.text);
    });
    write(view.text);
    // The shell learns the fitted size; one started before the view uses the default.
    terminals.resize(entry.id, host.term.cols, host.term.rows);
    if (props.focusRef) props.focusRef.current = () => host.term.focus();
    // A shell the user just opened takes the keyboard at once.
    if (pane.takeFocusRequest(entry.id)) host.term.focus();
    return () => {
      if (props.focusRef) props.focusRef.current = null;
      view.close();
      host.dispose();
    };
  }, [terminals, entry.id]);
  return (
    <div class="terminal-view" data-entry={entry.id}>
      <div class="terminal-box" ref={box} />
      {notice && (
        <div class="terminal-notice muted" role="status">
          {notice}
        </div>
      )}
    </div>
  );
}
