// Failures of the statistics commands, split into what the views need: the
// HTTP-like status (when there is one), the message to show, and whether the
// agent simply has not written its database yet (an empty state, not an error).

import { errorText } from "../platform/errors";

/** The start of `stats_start`'s refusal when the agent has no database yet. */
export const MISSING_DATABASE_PREFIX = "Banco de estatísticas do brel ainda não existe: ";

export class StatsError extends Error {
  constructor(
    readonly status: number | null,
    message: string,
    /** The database does not exist yet. */
    readonly missing = false,
  ) {
    super(message);
    this.name = "StatsError";
  }
}

/**
 * "HTTP 400: {"error":"file required"}" → 400 and "file required";
 * "HTTP 404: Not Found" → 404 and "Not Found"; any other text keeps itself
 * with no status ("caminho inválido …", a bridge failure).
 */
export function parseStatsError(err: unknown): StatsError {
  if (err instanceof StatsError) return err;
  const text = errorText(err);
  if (text.startsWith(MISSING_DATABASE_PREFIX)) return new StatsError(null, text, true);
  const m = /^HTTP (\d{3}): ?([\s\S]*)$/.exec(text);
  if (!m) return new StatsError(null, text);
  const status = Number(m[1]);
  const detail = m[2] ?? "";
  if (detail.startsWith("{")) {
    try {
      const body = JSON.parse(detail) as unknown;
      if (body && typeof body === "object" && typeof (body as { error?: unknown }).error === "string") {
        return new StatsError(status, (body as { error: string }).error);
      }
    } catch {
      // not the JSON form: the detail is plain text
    }
  }
  return new StatsError(status, detail);
}
