// Turning the bytes that fs_read_bytes answers into editor text, and back.

import { diffArrays } from "diff";

/** Files that are opened as text read at most this many bytes (the reader's text limit). */
export const TEXT_LIMIT = 5_242_880;
const BINARY_PROBE = 8192;

export type LineEnding = "\n" | "\r\n";

export interface DecodedText {
  text: string | null;
  binary: boolean;
  /** The bytes start with UTF-8's byte-order mark (the decoder leaves it out of `text`). */
  bom: boolean;
  /** The bytes are UTF-8 throughout: `text` written back gives them again (else it holds replacement characters). */
  exact: boolean;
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
  for (let i = 0; i < probe; i++) if (bytes[i] === 0) return { text: null, binary: true, bom: false, exact: false };
  const bom = bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf;
  try {
    return { text: new TextDecoder("utf-8", { fatal: true }).decode(bytes), binary: false, bom, exact: true };
  } catch {
    return { text: new TextDecoder("utf-8", { fatal: false }).decode(bytes), binary: false, bom, exact: false };
  }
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

/**
 * What a file holds besides its lines: the byte-order mark and each line's
 * own ending ("" after the last line when the file does not end with one).
 * The editor works on the lines joined by "\n", breaking them where it
 * does (CR LF, CR or LF); saving puts the rest back.
 */
export interface TextForm {
  bom: boolean;
  lines: string[];
  endings: string[];
  /** The ending new lines take: the file's commonest. */
  usual: string;
}

/** Splits a file's text (as decoded) into the editor's text and its form. */
export function textForm(diskText: string, bom: boolean): { text: string; form: TextForm } {
  const lines: string[] = [];
  const endings: string[] = [];
  const counts = new Map<string, number>();
  const breaks = /\r\n|\r|\n/g;
  let at = 0;
  for (let m = breaks.exec(diskText); m; m = breaks.exec(diskText)) {
    lines.push(diskText.slice(at, m.index));
    endings.push(m[0]);
    counts.set(m[0], (counts.get(m[0]) ?? 0) + 1);
    at = m.index + m[0].length;
  }
  lines.push(diskText.slice(at));
  endings.push("");
  let usual = "\n";
  for (const [ending, count] of counts) if (count > (counts.get(usual) ?? 0)) usual = ending;
  return { text: lines.join("\n"), form: { bom, lines, endings, usual } };
}

/**
 * The file's text for the editor's `text`: lines as they were keep their own
 * ending, new ones take the usual one, the last keeps having none or one.
 */
export function textOfForm(text: string, form: TextForm): string {
  const lines = text.split("\n");
  const endings = new Array<string>(lines.length).fill(form.usual);
  const kinds = new Set(form.endings.slice(0, -1));
  if (kinds.size > 1) {
    // Several kinds of ending: match the lines to the old ones to know which stayed.
    let old = 0;
    let now = 0;
    for (const part of diffArrays(form.lines, lines)) {
      const n = part.count ?? part.value.length;
      if (part.added) now += n;
      else if (part.removed) old += n;
      else for (let i = 0; i < n; i++) endings[now++] = form.endings[old++] || form.usual;
    }
  }
  endings[lines.length - 1] = "";
  let out = form.bom ? "\uFEFF" : "";
  for (let i = 0; i < lines.length; i++) out += lines[i]! + endings[i]!;
  return out;
}

/** fs_read_bytes refused the file because it is larger than the limit asked. */
export function isOverLimit(message: string): boolean {
  return /bytes is over the \d+-byte limit$/.test(message);
}
