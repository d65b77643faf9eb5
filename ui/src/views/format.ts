// Small display helpers of the views.
import type { SessionSummary } from "../platform/commands";
import type { SessionListPrefs } from "../state/prefs";
import { sessionLabel } from "../state/tab";

/** "agora", "há 5 min", "há 3 h", "há 2 d", else the date. */
export function relativeTime(ms: number, now: number): string {
  const s = Math.max(0, Math.round((now - ms) / 1000));
  if (s < 60) return "agora";
  if (s < 3600) return `há ${Math.floor(s / 60)} min`;
  if (s < 86_400) return `há ${Math.floor(s / 3600)} h`;
  if (s < 7 * 86_400) return `há ${Math.floor(s / 86_400)} d`;
  return new Date(ms).toLocaleDateString("pt-BR");
}

/** A folder as the user reads it: inside the home folder it starts with "~". */
export function displayPath(path: string, home: string | undefined): string {
  const h = home?.replace(/\/+$/, "");
  if (!h || !path) return path;
  if (path === h) return "~";
  return path.startsWith(`${h}/`) ? `~${path.slice(h.length)}` : path;
}

/** Arguments of a tool call in one line, for its header. */
export function argsSummary(args: unknown, max = 160): string {
  if (args === undefined || args === null) return "";
  let text: string;
  if (typeof args === "object") {
    const a = args as Record<string, unknown>;
    const main = a.command ?? a.path ?? a.file_path ?? a.pattern ?? a.url;
    text = typeof main === "string" ? main : JSON.stringify(args);
  } else text = String(args);
  text = text.replace(/\s+/g, " ").trim();
  return text.length > max ? `${text.slice(0, max - 1)}…` : text;
}

/** Top-level conversations, pinned first, then newest; sub-agent sessions stay inside theirs. */
/**
 * The conversation list: top-level sessions of the chosen source, pinned
 * first, then by the chosen order (newest activity by default).
 */
export function sortedSessions(list: readonly SessionSummary[], view: SessionListPrefs = { source: "all", sort: "updated" }): SessionSummary[] {
  const wanted = (s: SessionSummary) => view.source === "all" || (view.source === "app" ? s.source === "app" : s.source === "windows");
  const order = (a: SessionSummary, b: SessionSummary) =>
    view.sort === "created" ? b.startedAt - a.startedAt : view.sort === "title" ? sessionLabel(a).localeCompare(sessionLabel(b), "pt-BR") : b.updatedAt - a.updatedAt;
  return list.filter((s) => !s.parentSession && wanted(s)).sort((a, b) => Number(b.pinned) - Number(a.pinned) || order(a, b));
}

