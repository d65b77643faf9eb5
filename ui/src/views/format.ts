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

/**
 * A path a tool worked on, as the user reads it beside the conversation:
 * inside the conversation's folder relative to it ("." for the folder
 * itself), elsewhere as `displayPath` gives it. A relative path stays as the
 * agent wrote it; trailing slashes are dropped.
 */
export function folderPath(path: string, folder: string | undefined, home: string | undefined): string {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, "") || "/" : path;
  if (!trimmed.startsWith("/")) return trimmed;
  const base = folder?.replace(/\/+$/, "");
  if (folder?.startsWith("/")) {
    if (trimmed === (base || "/")) return ".";
    if (trimmed.startsWith(`${base}/`)) return trimmed.slice(base!.length + 1);
  }
  return displayPath(trimmed, home);
}

/** Where a tool call runs and who it is for, for the paths in its arguments. */
export interface ArgsPlace {
  folder?: string | undefined;
  home?: string | undefined;
}

const PATH_KEYS = ["path", "file_path", "filePath"] as const;

/** A sub-agent's task as "agent: task" (text only), or undefined when `a` is not one. */
function taskText(a: Record<string, unknown>): string | undefined {
  const one = (t: unknown) => {
    if (!t || typeof t !== "object") return undefined;
    const { agent, task } = t as Record<string, unknown>;
    if (typeof task !== "string") return undefined;
    return typeof agent === "string" && agent ? `${agent}: ${task}` : task;
  };
  if (Array.isArray(a.tasks)) {
    const each = a.tasks.map(one).filter((t): t is string => t !== undefined);
    return each.length ? each.join(" · ") : undefined;
  }
  return one(a);
}

/** Arguments of a tool call in one line, for its header; paths read from the conversation's folder. */
export function argsSummary(args: unknown, place: ArgsPlace = {}, max = 160): string {
  if (args === undefined || args === null) return "";
  let text: string;
  if (typeof args === "object") {
    const a = args as Record<string, unknown>;
    const path = PATH_KEYS.map((k) => a[k]).find((v) => typeof v === "string");
    const main = a.command ?? (typeof path === "string" ? folderPath(path, place.folder, place.home) : undefined) ?? a.pattern ?? a.url;
    text = typeof main === "string" ? main : (taskText(a) ?? JSON.stringify(args));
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

/** A title as a tab or list shows it: the first message's code marks (`make lint`) are not shown. */
export function plainTitle(title: string): string {
  return title.replace(/`+/g, "");
}
