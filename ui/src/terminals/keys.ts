// Keys of the terminal pane. Inside a terminal only a few chords are taken
// (everything else belongs to the program running there): Ctrl+Shift+C and
// Ctrl+Shift+V copy and paste, F6 moves to the entry list. In the list the
// arrows choose, Enter or F6 moves into the terminal, Delete closes the entry.
// Ctrl+Shift+` opens a shell in the tab's folder from anywhere in the window.

export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

export type TerminalKeyAction = "copy" | "paste" | "focusList" | "newShell";
export type ListKeyAction = "previous" | "next" | "focusTerminal" | "close" | "newShell";

const chord = (e: KeyLike) => e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey;

export function isNewShellKey(e: KeyLike): boolean {
  return chord(e) && (e.code === "Backquote" || e.key === "`" || e.key === "~");
}

export function terminalKeyAction(e: KeyLike): TerminalKeyAction | null {
  if (isNewShellKey(e)) return "newShell";
  if (chord(e) && e.key.toLowerCase() === "c") return "copy";
  if (chord(e) && e.key.toLowerCase() === "v") return "paste";
  if (e.key === "F6" && !e.ctrlKey && !e.altKey && !e.metaKey) return "focusList";
  return null;
}

export function listKeyAction(e: KeyLike): ListKeyAction | null {
  if (isNewShellKey(e)) return "newShell";
  if (e.ctrlKey || e.altKey || e.metaKey) return null;
  switch (e.key) {
    case "ArrowUp":
      return "previous";
    case "ArrowDown":
      return "next";
    case "Enter":
    case "F6":
      return "focusTerminal";
    case "Delete":
      return "close";
    default:
      return null;
  }
}
