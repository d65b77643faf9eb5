// Preferences: an open object the settings views add keys to. Only `scheme`
// and `fx` exist by default; readers use the defaults below for the others.

export type Scheme = "light" | "dark" | "system";

export interface FxPrefs {
  sound: boolean;
  visual: boolean;
  reduceMotion: "system" | "on" | "off";
  volume: number;
  [key: string]: unknown;
}

export const SESSION_SOURCES = ["all", "app", "terminal"] as const;
export const SESSION_SORTS = ["updated", "created", "title"] as const;

export interface SessionListPrefs {
  source: (typeof SESSION_SOURCES)[number];
  sort: (typeof SESSION_SORTS)[number];
}

export interface NotifyPrefs {
  banner: boolean;
  native: boolean;
  whenFocused: boolean;
  seconds: number;
  keepAsks: boolean;
  monitor: "app" | "cursor";
  events: { done: boolean; permission: boolean; question: boolean; error: boolean; subagent: boolean };
}

export interface VoicePrefs {
  holdKey: string;
  toggleKey: string;
  holdMs: number;
  escCancels: boolean;
}

export interface Prefs {
  scheme: Scheme;
  fx: FxPrefs;
  thinkingView?: "min" | "peek" | "max";
  zoom?: number;
  chatWidth?: number;
  windowsChats?: boolean;
  sessionList?: SessionListPrefs;
  notify?: Partial<NotifyPrefs>;
  voice?: Partial<VoicePrefs>;
  autoUpdate?: boolean;
  logLevel?: "debug" | "info" | "warn" | "error" | "off";
  windowTransparent?: boolean;
  panes?: Record<string, { side?: string; width?: number }>;
  defaultCwd?: string;
  [key: string]: unknown;
}

export const DEFAULT_FX: FxPrefs = { sound: true, visual: true, reduceMotion: "system", volume: 0.6 };
export const DEFAULT_PREFS: Prefs = { scheme: "system", fx: DEFAULT_FX };

// Defaults of the keys that are absent until set.
export const PREF_DEFAULTS = {
  thinkingView: "min",
  zoom: 1,
  chatWidth: 0,
  windowsChats: true,
  sessionList: { source: "all", sort: "updated" } as SessionListPrefs,
  notify: {
    banner: true,
    native: false,
    whenFocused: false,
    seconds: 6,
    keepAsks: true,
    monitor: "app",
    events: { done: true, permission: true, question: true, error: true, subagent: false },
  } as NotifyPrefs,
  voice: { holdKey: "Shift+D", toggleKey: "Ctrl+Shift+D", holdMs: 200, escCancels: true } as VoicePrefs,
  autoUpdate: true,
  logLevel: "info",
  windowTransparent: false,
} as const;

export const ZOOM_STEPS = [0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);

/** Values as their readers use them. */
export const prefValue = {
  zoom: (p: Prefs) => clamp(num(p.zoom, 1), 0.5, 2),
  volume: (p: Prefs) => clamp(num(p.fx?.volume, DEFAULT_FX.volume), 0, 1),
  holdMs: (p: Prefs) => clamp(num(p.voice?.holdMs, PREF_DEFAULTS.voice.holdMs), 60, 2000),
  notifySeconds: (p: Prefs) => clamp(num(p.notify?.seconds, PREF_DEFAULTS.notify.seconds), 3, 20),
  windowsChats: (p: Prefs) => p.windowsChats !== false,
  autoUpdate: (p: Prefs) => p.autoUpdate !== false,
  logLevel: (p: Prefs) => p.logLevel ?? PREF_DEFAULTS.logLevel,
  sessionList: (p: Prefs): SessionListPrefs => p.sessionList ?? PREF_DEFAULTS.sessionList,
  notify: (p: Prefs): NotifyPrefs => ({ ...PREF_DEFAULTS.notify, ...p.notify }),
  voice: (p: Prefs): VoicePrefs => ({ ...PREF_DEFAULTS.voice, ...p.voice }),
};

/** The next zoom step up or down from the current zoom. */
export function zoomStep(current: number, dir: 1 | -1): number {
  if (dir > 0) return ZOOM_STEPS.find((z) => z > current + 1e-9) ?? ZOOM_STEPS[ZOOM_STEPS.length - 1]!;
  return [...ZOOM_STEPS].reverse().find((z) => z < current - 1e-9) ?? ZOOM_STEPS[0]!;
}

/** `setPrefs`: merges a patch, `fx` one level deep. */
export function mergePrefs(prefs: Prefs, patch: Partial<Prefs>): Prefs {
  const next: Prefs = { ...prefs, ...patch };
  if (patch.fx) next.fx = { ...prefs.fx, ...patch.fx };
  return next;
}
