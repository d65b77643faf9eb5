// Shortening of texts sent to phones. Every length counts UTF-16 units, as
// string lengths do here.

import { PHONE_TEXTS as T } from "./texts";

const ptBr = new Intl.NumberFormat("pt-BR");
export const groupDigits = (n: number) => ptBr.format(n);

/** Every run of white space becomes one blank; leading and trailing blanks go. */
export function collapse(text: string): string {
  return text.replace(/\s+/g, " ").trim();
}

/** A collapsed text longer than n keeps n-1 units and "…". */
export function cut(text: string, n: number): string {
  const c = collapse(text);
  return c.length > n ? `${c.slice(0, n - 1)}…` : c;
}

/** As cut, but blanks at the end of the kept part go before the "…". */
export function cutTrim(text: string, n: number): string {
  const c = collapse(text);
  return c.length > n ? `${c.slice(0, n - 1).trimEnd()}…` : c;
}

/** Markdown flattened to one line: code fences, links, images, markers and emphasis go. */
export function flatten(markdown: string): string {
  let s = markdown.replace(/```[\s\S]*?(?:```|$)/g, T.code);
  s = s.replace(/`([^`\n]*)`/g, "$1");
  s = s.replace(/!\[[^\]\n]*\]\([^)\n]*\)/g, "");
  s = s.replace(/\[([^\]\n]*)\]\([^)\n]*\)/g, "$1");
  s = s.replace(/^[ \t]*(?:(?:>[ \t]?)+|#{1,6}[ \t]+|[-*+][ \t]+|\d+[.)][ \t]+)+/gm, "");
  s = s.replace(/\*\*|__|~~/g, "");
  s = s.replace(/\*/g, "");
  s = s.replace(/(^|[^\p{L}\p{N}])_+(?=\S)|(?<=\S)_+(?=[^\p{L}\p{N}]|$)/gu, "$1");
  return s;
}

export function plain(markdown: string, n: number): string {
  return cutTrim(flatten(markdown), n);
}

/**
 * The text a preview is made of: its first 600 units, cut before the last
 * fence when they hold an odd number of them, then flattened to n units.
 */
export function previewText(text: string, n: number): string {
  let head = text.slice(0, 600);
  const fences = head.split("```").length - 1;
  if (fences % 2 === 1) head = head.slice(0, head.lastIndexOf("```"));
  return plain(head, n);
}

export const OUTPUT_WHOLE = 1500;
const HEAD = 400;
const TAIL_DONE = 1100;
const LINE_SEARCH = 160;

/** The last `n` units, starting after the first line end within their first 160 units. */
function tail(text: string, n: number): string {
  const t = text.slice(-n);
  const nl = t.slice(0, LINE_SEARCH).indexOf("\n");
  return nl >= 0 ? t.slice(nl + 1) : t;
}

/** A tool's text output as phones get it: whole, its tail while running, head and tail once done. */
export function toolOutput(text: string, running: boolean): string {
  if (text.length <= OUTPUT_WHOLE) return text;
  if (running) {
    const end = tail(text, OUTPUT_WHOLE);
    return `${T.above(groupDigits(text.length - end.length))}\n${end}`;
  }
  let head = text.slice(0, HEAD);
  const nl = head.slice(HEAD - LINE_SEARCH).lastIndexOf("\n");
  if (nl >= 0) head = head.slice(0, HEAD - LINE_SEARCH + nl);
  const end = tail(text, TAIL_DONE);
  return `${head}\n${T.omitted(groupDigits(text.length - head.length - end.length))}\n${end}`;
}

/** Lines an editing tool's result uses to anchor its edits ("12#ab:"): not shown on phones. */
export function dropLineReferences(text: string): string {
  return text
    .split("\n")
    .filter((line) => !/^\s*\d+#[0-9A-Za-z]{2,}[:|]/.test(line))
    .join("\n");
}

/** The last component of a folder that is not empty. */
export function lastComponent(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? "";
}
