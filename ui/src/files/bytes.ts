// Turning the bytes that fs_read_bytes answers into editor text, and back.

/** Files that are opened as text read at most this many bytes (the reader's text limit). */
export const TEXT_LIMIT = 5_242_880;
const BINARY_PROBE = 8192;

export type LineEnding = "\n" | "\r\n";

export interface DecodedText {
  text: string | null;
  binary: boolean;
}

export function base64Bytes(base64: string): Uint8Array {
  const raw = atob(base64);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

/** A zero byte among the first 8192 makes the file binary; otherwise UTF-8 with replacement. */
export function decodeText(base64: string): DecodedText {
  const bytes = base64Bytes(base64);
  const probe = Math.min(bytes.length, BINARY_PROBE);
  for (let i = 0; i < probe; i++) if (bytes[i] === 0) return { text: null, binary: true };
  return { text: new TextDecoder("utf-8", { fatal: false }).decode(bytes), binary: false };
}

/** The file's own line ending: CR LF when the text holds one, else LF. */
export function lineEndingOf(text: string): LineEnding {
  return text.includes("\r\n") ? "\r\n" : "\n";
}

export function toLf(text: string): string {
  return text.replace(/\r\n/g, "\n");
}

export function withLineEnding(lfText: string, ending: LineEnding): string {
  return ending === "\n" ? lfText : toLf(lfText).replace(/\n/g, "\r\n");
}

/** fs_read_bytes refused the file because it is larger than the limit asked. */
export function isOverLimit(message: string): boolean {
  return /bytes is over the \d+-byte limit$/.test(message);
}
