// Turns a provider failure into something a user can act on: which limit was
// hit and when it resets, with the provider's own message as detail.

import { CONV_TEXTS as T } from "./texts";
import type { ErrorKind, NoticeRow, TabState } from "./types";

interface KindRule {
  kind: Exclude<ErrorKind, "cost" | "other">;
  statuses: number[];
  pattern: RegExp;
}

// Order matters: a 401 that speaks of billing is a credits problem.
const KIND_RULES: KindRule[] = [
  {
    kind: "credits",
    statuses: [402],
    pattern: /insufficient[ _-]*(?:balance|credits?|funds)|credits?[ _-]*(?:exhausted|depleted)|exceed\w*[ _-]+(?:\w+[ _-]+)?credits?|billing|payment[ _-]*required|spending[ _-]*(?:limit|cap)/i,
  },
  {
    kind: "auth",
    statuses: [401, 403],
    pattern: /unauthori[sz]ed|invalid[ _-]*api[ _-]*key|authentication[ _-]*failed|token[ _-]*expired|re-?authenticate|login[ _-]*required/i,
  },
  {
    kind: "limit",
    statuses: [429],
    pattern: /usage[ _-]*limit|rate[ _-]*limit|quota|too[ _-]*many[ _-]*requests|resource[ _-]*exhausted|limit[ _-]*(?:reached|exceeded)|Provider requested \d+ms wait/i,
  },
  {
    kind: "overloaded",
    statuses: [529, 503, 502],
    pattern: /overloaded|capacity|temporarily[ _-]*unavailable|service[ _-]*unavailable/i,
  },
];

export function errorKind(message: string, status?: number | null): ErrorKind {
  for (const rule of KIND_RULES) {
    if ((status != null && rule.statuses.includes(status)) || rule.pattern.test(message)) return rule.kind;
  }
  return "other";
}

const UNIT_MS: Record<string, number> = {
  milliseconds: 1,
  millisecond: 1,
  ms: 1,
  seconds: 1000,
  second: 1000,
  secs: 1000,
  sec: 1000,
  s: 1000,
  minutes: 60_000,
  minute: 60_000,
  mins: 60_000,
  min: 60_000,
  m: 60_000,
  hours: 3_600_000,
  hour: 3_600_000,
  hrs: 3_600_000,
  hr: 3_600_000,
  h: 3_600_000,
};

/** When the limit resets, from the first hint in the message; only future times count. */
export function resetTime(message: string, now: number): number | undefined {
  const candidates: (() => number | undefined)[] = [
    () => {
      const m = /Provider requested (\d+)ms wait/i.exec(message);
      return m ? now + Number(m[1]) : undefined;
    },
    () => {
      const m = /(?:try again in|retry after)\s*(\d+(?:\.\d+)?)\s*(milliseconds?|ms|seconds?|secs?|s|minutes?|mins?|m|hours?|hrs?|h)\b/i.exec(message);
      return m ? now + Number(m[1]) * (UNIT_MS[m[2]!.toLowerCase()] ?? 1000) : undefined;
    },
    () => {
      const m = /resets_in_seconds["']?\s*[:=]\s*(\d+(?:\.\d+)?)/i.exec(message);
      return m ? now + Number(m[1]) * 1000 : undefined;
    },
    () => {
      const m = /\bresets?\s+(?:at|in)\s+(\d{4}-\d{2}-\d{2}[^\s,;()[\]"']*|\d{9,13}\b)/i.exec(message);
      if (!m) return undefined;
      const v = m[1]!;
      if (/^\d+$/.test(v)) return v.length > 10 ? Number(v) : Number(v) * 1000;
      const t = Date.parse(v.replace(/\.$/, ""));
      return Number.isNaN(t) ? undefined : t;
    },
  ];
  for (const c of candidates) {
    const t = c();
    if (t !== undefined && Number.isFinite(t) && t > now) return t;
  }
  return undefined;
}

function hhmm(t: number): string {
  const d = new Date(t);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

export function errorHeadline(kind: ErrorKind, resetsAt?: number): string | undefined {
  switch (kind) {
    case "limit":
      return resetsAt === undefined ? T.headline.limit : T.headline.limitUntil(hhmm(resetsAt));
    case "credits":
      return T.headline.credits;
    case "auth":
      return T.headline.auth;
    case "overloaded":
      return T.headline.overloaded;
    case "cost":
      return T.headline.cost;
    default:
      return undefined;
  }
}

const lineKey = (line: string) =>
  line
    .trim()
    .replace(/^\d{3}\s*/, "")
    .replace(/\s*\(type=[^)]*\)\s*$/, "")
    .trim()
    .toLowerCase();

/** The message's lines without repeats, cut to 300 characters. */
export function errorDetail(message: string): string {
  const seen = new Set<string>();
  const lines: string[] = [];
  for (const line of message.split(/\r?\n/)) {
    if (line.trim() === "") continue;
    const key = lineKey(line);
    if (seen.has(key)) continue;
    seen.add(key);
    lines.push(line.trim());
  }
  const text = lines.join("\n");
  return text.length > 300 ? `${text.slice(0, 300)}…` : text;
}

export interface ClassifiedError {
  kind: ErrorKind;
  resetsAt?: number;
  text: string;
}

export function classifyError(message: string, status: number | null | undefined, now: number, fixedKind?: ErrorKind): ClassifiedError {
  const kind = fixedKind ?? errorKind(message, status);
  const resetsAt = resetTime(message, now);
  const headline = errorHeadline(kind, kind === "limit" ? resetsAt : undefined);
  const detail = errorDetail(message);
  const text = headline && detail ? `${headline}\n${detail}` : (headline ?? detail);
  return resetsAt === undefined ? { kind, text } : { kind, resetsAt, text };
}

/** Records the failure on the tab and adds its error notice (unless one already closes the turn). */
export function addErrorNotice(tab: TabState, message: string, status: number | null | undefined, now: number, avoidDuplicates: boolean, fixedKind?: ErrorKind, id?: string): TabState {
  const c = classifyError(message, status, now, fixedKind);
  const next: TabState = { ...tab, lastError: message, lastErrorKind: c.kind };
  if (avoidDuplicates) {
    for (let i = tab.items.length - 1; i >= 0; i--) {
      const row = tab.items[i]!;
      if (row.kind === "user" || row.kind === "assistant") break;
      if (row.kind === "notice" && row.level === "error" && row.errorKind !== undefined) return next;
    }
  }
  const notice: NoticeRow = { kind: "notice", id: id ?? `err-${tab.items.length}-${now}`, at: now, level: "error", text: c.text, errorKind: c.kind };
  if (c.resetsAt !== undefined) notice.resetsAt = c.resetsAt;
  next.items = [...tab.items, notice];
  return next;
}
