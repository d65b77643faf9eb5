// One record → one JSON line in the same form as the native log lines:
// timestamp, level, src "ui", area, message, then the fields in order.

import type { Fields } from "./redact";

export type Level = "debug" | "info" | "warn" | "error";

export interface LogRecord {
  t: number;
  level: Level;
  area: string;
  message: string;
  fields?: Fields;
}

const RESERVED = new Set(["timestamp", "level", "src", "area", "message"]);
const CACHE_MAX = 4096;

const pad = (n: number, w = 2) => String(n).padStart(w, "0");

/** Local time "%Y-%m-%dT%H:%M:%S" and the UTC offset "+hh:mm" of a moment. */
function secondText(t: number): { head: string; offset: string } {
  const d = new Date(t);
  const head = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  const off = -d.getTimezoneOffset();
  const abs = Math.abs(off);
  return { head, offset: `${off < 0 ? "-" : "+"}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}` };
}

function valueJson(v: unknown): string {
  switch (typeof v) {
    case "string":
      return JSON.stringify(v);
    case "number":
      return Number.isFinite(v) ? String(v) : "null";
    case "boolean":
      return v ? "true" : "false";
    case "bigint":
      return JSON.stringify(v.toString());
    default:
      if (v === null) return "null";
      try {
        return JSON.stringify(v) ?? JSON.stringify(String(v));
      } catch {
        return JSON.stringify(String(v));
      }
  }
}

/** Formats records, reusing prefixes, quoted keys and the date text. */
export class LineFormatter {
  private readonly prefixes = new Map<string, string>();
  private readonly keys = new Map<string, string>();
  private second = Number.NaN;
  private secondParts = { head: "", offset: "" };

  format(r: LogRecord): string {
    const s = Math.floor(r.t / 1000);
    if (s !== this.second) {
      this.second = s;
      this.secondParts = secondText(r.t);
    }
    const ms = pad(((r.t % 1000) + 1000) % 1000, 3);
    let line = `{"timestamp":"${this.secondParts.head}.${ms}${this.secondParts.offset}"${this.prefix(r)}`;
    if (r.fields) {
      for (const key of Object.keys(r.fields)) {
        const v = r.fields[key];
        if (v === undefined || RESERVED.has(key)) continue;
        line += `,${this.key(key)}:${valueJson(v)}`;
      }
    }
    return `${line}}`;
  }

  private prefix(r: LogRecord): string {
    const id = `${r.level}\u0000${r.area}\u0000${r.message}`;
    let p = this.prefixes.get(id);
    if (p === undefined) {
      if (this.prefixes.size >= CACHE_MAX) this.prefixes.clear();
      p = `,"level":${JSON.stringify(r.level)},"src":"ui","area":${JSON.stringify(r.area)},"message":${JSON.stringify(r.message)}`;
      this.prefixes.set(id, p);
    }
    return p;
  }

  private key(k: string): string {
    let q = this.keys.get(k);
    if (q === undefined) {
      if (this.keys.size >= CACHE_MAX) this.keys.clear();
      q = JSON.stringify(k);
      this.keys.set(k, q);
    }
    return q;
  }
}

export const BATCH_MAX_CHARS = 80_000;

/** Cuts lines into newline-terminated batches of at most 80,001 characters (a longer single line goes alone). */
export function batchLines(lines: readonly string[]): string[] {
  const batches: string[] = [];
  let cur: string[] = [];
  let len = 0;
  for (const line of lines) {
    if (cur.length > 0 && len + line.length > BATCH_MAX_CHARS) {
      batches.push(`${cur.join("\n")}\n`);
      cur = [];
      len = 0;
    }
    cur.push(line);
    len += line.length + 1;
  }
  if (cur.length) batches.push(`${cur.join("\n")}\n`);
  return batches;
}
