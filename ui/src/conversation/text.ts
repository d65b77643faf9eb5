// Text rules shared by the live step and the history replay.

import type { RowImage } from "./types";

type Part = { type?: unknown; text?: unknown; thinking?: unknown; data?: unknown; mimeType?: unknown };

function parts(content: unknown): Part[] {
  return Array.isArray(content) ? (content.filter((p) => p !== null && typeof p === "object") as Part[]) : [];
}

/** A string as it is, or the text of every "text" part joined with a blank line. */
export function messageText(content: unknown): string {
  if (typeof content === "string") return content;
  return parts(content)
    .filter((p) => p.type === "text" && typeof p.text === "string")
    .map((p) => p.text as string)
    .join("\n\n");
}

export function thinkingText(content: unknown): string {
  return parts(content)
    .filter((p) => p.type === "thinking" && typeof p.thinking === "string")
    .map((p) => p.thinking as string)
    .join("\n\n");
}

export function imagesOf(content: unknown): RowImage[] {
  return parts(content)
    .filter((p) => p.type === "image" && typeof p.data === "string")
    .map((p) => ({ mimeType: typeof p.mimeType === "string" ? p.mimeType : "image/png", data: p.data as string }));
}

export function collapseSpace(text: string): string {
  return text.replace(/\s+/g, " ").trim();
}

/** Short text of an intent: 800 characters, blanks collapsed, over 200 cut to 199 and "…". */
export function shortText(text: unknown): string | undefined {
  if (typeof text !== "string") return undefined;
  const s = collapseSpace(text.slice(0, 800));
  return s.length > 200 ? `${s.slice(0, 199).trimEnd()}…` : s;
}

export function cut(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max)}…` : text;
}

const ptBr = new Intl.NumberFormat("pt-BR");

/** A count in Brazilian Portuguese number format (8.000). */
export function formatCount(n: number): string {
  return ptBr.format(n);
}

export const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);
