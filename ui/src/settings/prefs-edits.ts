// Preference edits made by the settings window. Every edit goes through
// `setPrefs` or `setFxPrefs`, so the saver turns a burst of them (a dragged
// slider, keys typed into a field) into one save. Numbers are stored inside
// the ranges their readers clamp to, so the file never holds a value the
// window would show differently.

import { PREF_DEFAULTS, prefValue, zoomStep, type FxPrefs, type NotifyPrefs, type Prefs, type SessionListPrefs, type VoicePrefs } from "../state/prefs";

export interface PrefsTarget {
  prefs: { peek(): Prefs };
  setPrefs(patch: Partial<Prefs>): void;
  setFxPrefs(patch: Partial<FxPrefs>): void;
}

export const HOLD_MS_RANGE = [60, 2000] as const;
export const NOTIFY_SECONDS_RANGE = [3, 20] as const;
export const CHAT_WIDTH_PRESETS = [0, 0.5, 1] as const;

const clamp = (v: number, [lo, hi]: readonly [number, number]) => Math.min(hi, Math.max(lo, v));

/** A finite number from a field's text or a slider's value; undefined for anything else. */
export function numberFrom(value: unknown): number | undefined {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  return Number.isFinite(n) ? n : undefined;
}

export class PrefsEdits {
  constructor(private readonly target: PrefsTarget) {}

  private get prefs(): Prefs {
    return this.target.prefs.peek();
  }

  setScheme(scheme: Prefs["scheme"]): void {
    this.target.setPrefs({ scheme });
  }

  /** One zoom step up or down from the zoom in use (the stored one clamped). */
  zoom(direction: 1 | -1): void {
    this.target.setPrefs({ zoom: zoomStep(prefValue.zoom(this.prefs), direction) });
  }

  resetZoom(): void {
    this.target.setPrefs({ zoom: 1 });
  }

  setChatWidth(width: number): void {
    const n = numberFrom(width);
    if (n !== undefined) this.target.setPrefs({ chatWidth: clamp(n, [0, 1]) });
  }

  setThinkingView(view: NonNullable<Prefs["thinkingView"]>): void {
    this.target.setPrefs({ thinkingView: view });
  }

  setTransparent(on: boolean): void {
    this.target.setPrefs({ windowTransparent: on });
  }

  setFx(patch: Partial<Pick<FxPrefs, "sound" | "visual" | "reduceMotion">>): void {
    this.target.setFxPrefs(patch);
  }

  setVolume(value: unknown): void {
    const n = numberFrom(value);
    if (n !== undefined) this.target.setFxPrefs({ volume: clamp(n, [0, 1]) });
  }

  /** Merges into the notification settings; `events` one level deep. */
  setNotify(patch: Partial<Omit<NotifyPrefs, "events" | "seconds">> & { events?: Partial<NotifyPrefs["events"]> }): void {
    const current = prefValue.notify(this.prefs);
    this.target.setPrefs({ notify: { ...current, ...patch, events: { ...current.events, ...patch.events } } });
  }

  /** Seconds a notice stays on screen, whole, within 3..20; anything not a number is ignored. */
  setNotifySeconds(value: unknown): void {
    const n = numberFrom(value);
    if (n !== undefined) this.target.setPrefs({ notify: { ...prefValue.notify(this.prefs), seconds: Math.round(clamp(n, NOTIFY_SECONDS_RANGE)) } });
  }

  setVoice(patch: Partial<Omit<VoicePrefs, "holdMs">>): void {
    this.target.setPrefs({ voice: { ...prefValue.voice(this.prefs), ...patch } });
  }

  /** How long a dictation key is held, whole milliseconds within 60..2000; anything not a number is ignored. */
  setHoldMs(value: unknown): void {
    const n = numberFrom(value);
    if (n !== undefined) this.target.setPrefs({ voice: { ...prefValue.voice(this.prefs), holdMs: Math.round(clamp(n, HOLD_MS_RANGE)) } });
  }

  setWindowsChats(on: boolean): void {
    this.target.setPrefs({ windowsChats: on });
  }

  setSessionList(patch: Partial<SessionListPrefs>): void {
    this.target.setPrefs({ sessionList: { ...prefValue.sessionList(this.prefs), ...patch } });
  }

  setAutoUpdate(on: boolean): void {
    this.target.setPrefs({ autoUpdate: on });
  }

  setLogLevel(level: NonNullable<Prefs["logLevel"]>): void {
    this.target.setPrefs({ logLevel: level });
  }
}

/** The values the appearance section shows, with the defaults of absent keys. */
export function appearanceOf(prefs: Prefs) {
  return {
    scheme: prefs.scheme,
    zoom: prefValue.zoom(prefs),
    chatWidth: typeof prefs.chatWidth === "number" ? clamp(prefs.chatWidth, [0, 1]) : PREF_DEFAULTS.chatWidth,
    thinkingView: prefs.thinkingView ?? PREF_DEFAULTS.thinkingView,
    transparent: prefs.windowTransparent === true,
    fx: { ...prefs.fx, volume: prefValue.volume(prefs) },
  };
}
