// The terminal's colours, all taken from the design tokens of the scheme in
// force: its surface and text, the selection, and the sixteen colours that
// programs ask for by number.

import type { ITheme } from "@xterm/xterm";

/** The sixteen colours, in the order programs number them (0–15). */
export const TERMINAL_COLOURS = [
  ["black", "black"],
  ["red", "red"],
  ["green", "green"],
  ["yellow", "yellow"],
  ["blue", "blue"],
  ["magenta", "magenta"],
  ["cyan", "cyan"],
  ["white", "white"],
  ["brightBlack", "bright-black"],
  ["brightRed", "bright-red"],
  ["brightGreen", "bright-green"],
  ["brightYellow", "bright-yellow"],
  ["brightBlue", "bright-blue"],
  ["brightMagenta", "bright-magenta"],
  ["brightCyan", "bright-cyan"],
  ["brightWhite", "bright-white"],
] as const;

/** The theme from a reader of custom properties (a computed style). */
export function terminalTheme(token: (name: string) => string): ITheme {
  const v = (name: string) => token(name).trim();
  const theme: ITheme = {
    background: v("--color-surface-sunken"),
    foreground: v("--color-text"),
    cursor: v("--color-text"),
    cursorAccent: v("--color-surface-sunken"),
    selectionBackground: v("--color-accent-soft"),
    selectionForeground: v("--color-text"),
  };
  for (const [key, token] of TERMINAL_COLOURS) theme[key] = v(`--color-terminal-${token}`);
  return theme;
}
