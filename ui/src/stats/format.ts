// Figures as the statistics views write them: Brazilian grouping and decimal
// comma, cost as "$" with two decimals, durations and token counts short.

const integer = new Intl.NumberFormat("pt-BR", { maximumFractionDigits: 0 });
const oneDecimal = new Intl.NumberFormat("pt-BR", { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const twoDecimals = new Intl.NumberFormat("pt-BR", { minimumFractionDigits: 2, maximumFractionDigits: 2 });

const DASH = "—";

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** 1234567 → "1.234.567". */
export function formatInt(v: unknown): string {
  return finite(v) ? integer.format(v) : DASH;
}

/** 1.5 → "1,5". */
export function formatDecimal(v: unknown): string {
  return finite(v) ? oneDecimal.format(v) : DASH;
}

/** 1234.5 → "$1.234,50". */
export function formatCost(v: unknown): string {
  if (!finite(v)) return DASH;
  return `${v < 0 ? "-" : ""}$${twoDecimals.format(Math.abs(v))}`;
}

/** Token counts short: 950 → "950", 12345 → "12,3k", 4200000 → "4,2M". */
export function formatTokens(v: unknown): string {
  if (!finite(v)) return DASH;
  const a = Math.abs(v);
  if (a >= 1e9) return `${oneDecimal.format(v / 1e9)}B`;
  if (a >= 1e6) return `${oneDecimal.format(v / 1e6)}M`;
  if (a >= 1e3) return `${oneDecimal.format(v / 1e3)}k`;
  return integer.format(v);
}

/** A share 0–1 as a percentage: 0.253 → "25,3%". */
export function formatPercent(v: unknown): string {
  return finite(v) ? `${oneDecimal.format(v * 100)}%` : DASH;
}

/** Milliseconds as a duration: 850 → "850 ms", 12300 → "12,3 s", 192000 → "3 min 12 s". */
export function formatMs(v: unknown): string {
  if (!finite(v)) return DASH;
  const a = Math.abs(v);
  if (a < 1000) return `${integer.format(v)} ms`;
  if (a < 60_000) return `${oneDecimal.format(v / 1000)} s`;
  if (a < 3_600_000) return `${Math.floor(a / 60_000)} min ${Math.round((a % 60_000) / 1000)} s`;
  return `${Math.floor(a / 3_600_000)} h ${Math.round((a % 3_600_000) / 60_000)} min`;
}

const dateTime = new Intl.DateTimeFormat("pt-BR", { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" });
const dateOnly = new Intl.DateTimeFormat("pt-BR", { day: "2-digit", month: "2-digit", year: "numeric" });
// Day buckets start at midnight UTC: their label is that UTC day.
const utcDay = new Intl.DateTimeFormat("pt-BR", { day: "2-digit", month: "2-digit", year: "numeric", timeZone: "UTC" });
const timeOnly = new Intl.DateTimeFormat("pt-BR", { hour: "2-digit", minute: "2-digit", second: "2-digit" });

/** A moment: "16/12, 14:05". */
export function formatWhen(ms: unknown): string {
  return finite(ms) && ms > 0 ? dateTime.format(ms) : DASH;
}

/** A day: "16/12/2026". */
export function formatDay(ms: unknown): string {
  return finite(ms) && ms > 0 ? dateOnly.format(ms) : DASH;
}

/** A time of day with seconds: "14:05:09". */
export function formatClock(ms: unknown): string {
  return finite(ms) ? timeOnly.format(ms) : DASH;
}

/** A bucket label fitting its width: days as dates, shorter buckets with the time. */
export function formatBucket(ms: number, width: number): string {
  if (!Number.isFinite(ms)) return DASH;
  return width >= 86_400_000 ? utcDay.format(ms) : formatWhen(ms);
}
