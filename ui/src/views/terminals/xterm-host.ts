// One xterm.js terminal on an element: colours from the design tokens of the
// current scheme (followed when it changes), fitted to its box, with the
// pane's chords taken before the program running in it sees them.

import { FitAddon } from "@xterm/addon-fit";
import { Terminal, type ITheme } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { terminalKeyAction, type TerminalKeyAction } from "../../terminals/keys";
import { terminalTheme } from "./terminal-theme";

// What screen readers say of the terminal, in the interface's language (the
// library's own words are English).
Terminal.strings.promptLabel = "Entrada do terminal";
Terminal.strings.tooMuchOutput = "Saída demais para anunciar: percorra as linhas para ler.";

/** The colours of the scheme that applies to `element`. */
function themeFor(element: HTMLElement): ITheme {
  const css = getComputedStyle(element);
  return terminalTheme((name) => css.getPropertyValue(name));
}

export interface HostOptions {
  /** Output of tool calls has bare line feeds. */
  convertEol: boolean;
  onData(data: string): void;
  onResize(cols: number, rows: number): void;
  onKey(action: TerminalKeyAction): void;
}

export class XtermHost {
  readonly term: Terminal;
  private readonly fitAddon = new FitAddon();
  private readonly observers: { disconnect(): void }[] = [];

  constructor(element: HTMLElement, options: HostOptions) {
    const css = getComputedStyle(document.documentElement);
    this.term = new Terminal({
      convertEol: options.convertEol,
      fontFamily: css.getPropertyValue("--font-mono").trim() || "monospace",
      fontSize: 13,
      scrollback: 5000,
      theme: themeFor(element),
      allowProposedApi: false,
    });
    this.term.loadAddon(this.fitAddon);
    this.term.attachCustomKeyEventHandler((e) => {
      if (e.type !== "keydown") return true;
      // Ctrl+Tab and Ctrl+Shift+Tab switch the window's tabs, also from here.
      if ((e.key === "Tab" || e.code === "Tab") && e.ctrlKey && !e.altKey && !e.metaKey) return false;
      const action = terminalKeyAction(e);
      if (!action) return true;
      e.preventDefault();
      options.onKey(action);
      return false;
    });
    this.term.onData(options.onData);
    this.term.onResize(({ cols, rows }) => options.onResize(cols, rows));
    this.term.open(element);
    const resize = new ResizeObserver(() => this.fit());
    resize.observe(element);
    this.observers.push(resize);
    // The scheme is an attribute on the root: the colours follow it.
    const scheme = new MutationObserver(() => (this.term.options.theme = themeFor(element)));
    scheme.observe(document.documentElement, { attributes: true, attributeFilter: ["data-scheme"] });
    this.observers.push(scheme);
    this.fit();
  }

  fit(): void {
    const el = this.term.element;
    if (!el || el.clientWidth === 0 || el.clientHeight === 0) return;
    this.fitAddon.fit();
  }

  async copy(): Promise<void> {
    const text = this.term.getSelection();
    if (text) await navigator.clipboard?.writeText(text).catch(() => {});
  }

  async paste(): Promise<void> {
    const text = await navigator.clipboard?.readText().catch(() => "");
    if (text) this.term.paste(text);
  }

  dispose(): void {
    for (const o of this.observers) o.disconnect();
    this.term.dispose();
  }
}
