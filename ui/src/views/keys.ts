// What a key press in the composer does.

export type ComposerAction = "send" | "steer" | "newline" | "abort" | undefined;

export interface KeyInput {
  key: string;
  shiftKey: boolean;
  /** An input method is composing text: its Enter is not ours. */
  isComposing: boolean;
}

export function composerAction(k: KeyInput, streaming: boolean, hasText: boolean): ComposerAction {
  if (k.isComposing) return undefined;
  if (k.key === "Escape") return streaming ? "abort" : undefined;
  if (k.key !== "Enter") return undefined;
  if (k.shiftKey) return "newline";
  if (!hasText) return undefined;
  return streaming ? "steer" : "send";
}
