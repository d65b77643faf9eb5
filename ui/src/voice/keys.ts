// The dictation keys of the preferences: a hold key (dictates while held,
// after the hold time) and a toggle key; Esc cancels when the preference says.

import { signal } from "@preact/signals";
import { errorText } from "../platform/errors";
import type { VoicePrefs } from "../state/prefs";
import type { DictationEngine, DictationTarget } from "./dictation";

export interface KeySpec {
  ctrl: boolean;
  shift: boolean;
  alt: boolean;
  meta: boolean;
  /** The key itself, lower-cased ("d", "space", "f8"). */
  key: string;
}

const MODIFIERS: Record<string, keyof Omit<KeySpec, "key">> = {
  ctrl: "ctrl",
  control: "ctrl",
  shift: "shift",
  alt: "alt",
  option: "alt",
  meta: "meta",
  super: "meta",
  cmd: "meta",
};

/** "Ctrl+Shift+D" as a key spec; undefined when empty or without a key. */
export function parseKey(text: string | undefined): KeySpec | undefined {
  if (!text?.trim()) return undefined;
  const spec: KeySpec = { ctrl: false, shift: false, alt: false, meta: false, key: "" };
  for (const part of text.split("+").map((p) => p.trim().toLowerCase())) {
    const mod = MODIFIERS[part];
    if (mod) spec[mod] = true;
    else if (part) spec.key = part;
  }
  return spec.key ? spec : undefined;
}

function keyName(e: Pick<KeyboardEvent, "key" | "code">): string {
  // With Shift held, e.key is the shifted character: the physical key decides.
  if (/^Key[A-Z]$/.test(e.code)) return e.code.slice(3).toLowerCase();
  if (/^Digit\d$/.test(e.code)) return e.code.slice(5);
  if (e.key === " ") return "space";
  return e.key.toLowerCase();
}

export function matches(e: Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey">, spec: KeySpec | undefined): boolean {
  if (!spec) return false;
  return e.ctrlKey === spec.ctrl && e.shiftKey === spec.shift && e.altKey === spec.alt && e.metaKey === spec.meta && keyName(e) === spec.key;
}

const MODIFIER_KEYS: Record<string, keyof Omit<KeySpec, "key">> = { Control: "ctrl", Shift: "shift", Alt: "alt", Meta: "meta" };

export interface KeyTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const defaultTimers: KeyTimers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export interface DictationKeysDeps {
  engine: Pick<DictationEngine, "start" | "stop" | "cancel" | "busy">;
  prefs: () => VoicePrefs;
  /** The hold time, already clamped to 60..2000 ms. */
  holdMs: () => number;
  /** Where the dictated text goes now (the shown tab's composer); none: the keys do nothing. */
  target: () => DictationTarget | undefined;
  timers?: KeyTimers;
}

type KeyEvent = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey" | "repeat" | "preventDefault">;

export class DictationKeys {
  /** The last refusal ("O ditado já está em uso.") or start failure, for the composer to show. */
  readonly notice = signal<string | undefined>(undefined);
  private holdTimer: unknown;
  private holding: KeySpec | undefined;
  /** The capture was started by the hold key and ends when it is released. */
  private heldCapture = false;
  private readonly timers: KeyTimers;

  constructor(private readonly deps: DictationKeysDeps) {
    this.timers = deps.timers ?? defaultTimers;
  }

  keydown(e: KeyEvent): void {
    const prefs = this.deps.prefs();
    const { engine } = this.deps;
    if (e.key === "Escape" && prefs.escCancels !== false && engine.busy) {
      e.preventDefault();
      this.clearHold();
      this.heldCapture = false;
      void engine.cancel();
      return;
    }
    const toggle = parseKey(prefs.toggleKey);
    if (matches(e, toggle)) {
      e.preventDefault();
      if (e.repeat) return;
      if (engine.busy) void engine.stop();
      else this.start();
      return;
    }
    const hold = parseKey(prefs.holdKey);
    if (matches(e, hold)) {
      if (e.repeat) {
        if (this.holding || this.heldCapture) e.preventDefault();
        return;
      }
      if (engine.busy || !this.deps.target()) return;
      this.holding = hold;
      this.clearHold();
      this.holdTimer = this.timers.setTimeout(() => {
        this.holdTimer = undefined;
        if (!this.holding) return;
        this.heldCapture = true;
        this.start();
      }, this.deps.holdMs());
    }
  }

  keyup(e: Pick<KeyboardEvent, "key" | "code">): void {
    const hold = this.holding;
    if (!hold) return;
    const modifier = MODIFIER_KEYS[e.key];
    const released = keyName(e) === hold.key || (modifier !== undefined && hold[modifier]);
    if (!released) return;
    this.holding = undefined;
    this.clearHold();
    if (this.heldCapture) {
      this.heldCapture = false;
      void this.deps.engine.stop();
    }
  }

  private clearHold(): void {
    if (this.holdTimer !== undefined) this.timers.clearTimeout(this.holdTimer);
    this.holdTimer = undefined;
  }

  private start(): void {
    const target = this.deps.target();
    if (!target) return;
    this.notice.value = undefined;
    this.deps.engine.start(target).catch((err: unknown) => {
      this.heldCapture = false;
      this.notice.value = errorText(err);
    });
  }

  /** Listens on a window; returns the way to stop. */
  attach(target: Pick<Window, "addEventListener" | "removeEventListener">): () => void {
    const down = (e: KeyboardEvent) => this.keydown(e);
    const up = (e: KeyboardEvent) => this.keyup(e);
    const blur = () => this.keyup({ key: "Shift", code: "ShiftLeft" });
    target.addEventListener("keydown", down, true);
    target.addEventListener("keyup", up, true);
    target.addEventListener("blur", blur);
    return () => {
      target.removeEventListener("keydown", down, true);
      target.removeEventListener("keyup", up, true);
      target.removeEventListener("blur", blur);
    };
  }
}
