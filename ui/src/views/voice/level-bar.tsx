// The microphone level while dictating, and the dictation notice.

import type { ReadonlySignal } from "@preact/signals";
import { DictationIcon } from "../../design/icons";
import { VOICE_TEXTS as T } from "../../voice/texts";
import "./level-bar.css";

export function LevelBar({ level, phase }: { level: ReadonlySignal<number>; phase: string }) {
  const value = Math.round(level.value * 100);
  return (
    <div class="level-bar" role="meter" aria-label={T.level} aria-valuemin={0} aria-valuemax={100} aria-valuenow={value}>
      <DictationIcon class="icon-sm" aria-hidden strokeWidth={2} />
      <span class="level-bar-track">
        <span class="level-bar-fill" style={{ transform: `scaleX(${level.value})` }} />
      </span>
      <span class="level-bar-phase muted">{phase === "starting" ? T.starting : T.dictating}</span>
    </div>
  );
}

export function DictationNotice({ text }: { text: string }) {
  return (
    <div class="dictation-notice" role="alert">
      {text}
    </div>
  );
}
