// Log fields are redacted before they are kept: secrets never reach the ring
// or app.log, user text only as its length, long texts cut.

export type Fields = Record<string, unknown>;

export const REDACTED = "[redigido]";
export const FIELD_TEXT_MAX = 500;

const SENSITIVE = /^(key|token|authorization|cookie)$|api[-_]?key|(access|refresh|id|auth|bearer)[-_]?token|secret|password/i;
const USER_TEXT = new Set(["prompt", "text", "content", "body", "delta", "answer", "question", "output", "draft"]);

const enum Kind {
  Plain,
  Sensitive,
  UserText,
}

// Classifications are kept for the page's life: the set of keys is small.
const kinds = new Map<string, Kind>();

function kindOf(key: string): Kind {
  let k = kinds.get(key);
  if (k === undefined) {
    const lower = key.toLowerCase();
    k = SENSITIVE.test(lower) ? Kind.Sensitive : USER_TEXT.has(lower) ? Kind.UserText : Kind.Plain;
    kinds.set(key, k);
  }
  return k;
}

/** Whether a key names a secret by the log's rule (also used for the state file). */
export function isSensitiveKey(key: string): boolean {
  return kindOf(key) === Kind.Sensitive;
}

export const userTextLength = (text: string) => `[${text.length} caracteres]`;

function cutText(text: string): string {
  return text.length > FIELD_TEXT_MAX ? `${text.slice(0, FIELD_TEXT_MAX)}…` : text;
}

/**
 * Redacts one record's fields. Fields marked `secret: true` (the answer to a
 * secret dialog) lose their `value` and every user text entirely, not even
 * its length is kept. Returns the same object when nothing changes.
 */
export function redactFields(fields: Fields): Fields {
  const secret = fields.secret === true;
  let out: Fields | undefined;
  const keys = Object.keys(fields);
  for (let i = 0; i < keys.length; i++) {
    const key = keys[i]!;
    const v = fields[key];
    let next: unknown = v;
    if (v !== undefined) {
      const kind = kindOf(key);
      if (kind === Kind.Sensitive) next = REDACTED;
      else if (kind === Kind.UserText) next = typeof v === "string" && !secret ? userTextLength(v) : REDACTED;
      else if (secret && key === "value") next = REDACTED;
      else if (typeof v === "string") next = cutText(v);
    }
    if (next === v && (v !== undefined || out === undefined)) {
      if (out) out[key] = v;
      continue;
    }
    if (!out) {
      out = {};
      for (let j = 0; j < i; j++) {
        const k = keys[j]!;
        if (fields[k] !== undefined) out[k] = fields[k];
      }
    }
    if (next !== undefined) out[key] = next;
  }
  return out ?? fields;
}

/**
 * Fields that describe an answer to a dialog without its content: what the
 * user typed or chose never becomes a log field (secret dialogs least of all).
 */
export function dialogAnswerFields(question: { id: string; method: string; secret?: boolean }, answer: object): Fields {
  const fields: Fields = { id: question.id, method: question.method, answerKeys: Object.keys(answer).join(",") };
  if (question.secret) fields.secret = true;
  return fields;
}
