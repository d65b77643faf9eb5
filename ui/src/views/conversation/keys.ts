// What a key press in the composer does.

export type ComposerAction = "send" | "steer" | "queue" | "newline" | "abort" | undefined;

export interface KeyInput {
  key: string;
  shiftKey: boolean;
  altKey?: boolean;
  /** An input method is composing text: its Enter is not ours. */
  isComposing: boolean;
}

export function composerAction(k: KeyInput, streaming: boolean, hasText: boolean): ComposerAction {
  if (k.isComposing) return undefined;
  if (k.key === "Escape") return streaming ? "abort" : undefined;
  if (k.key !== "Enter") return undefined;
  if (k.shiftKey) return "newline";
  if (!hasText) return undefined;
  if (!streaming) return "send";
  // While a turn runs: Enter steers it, Alt+Enter queues for after it.
  return k.altKey ? "queue" : "steer";
}
