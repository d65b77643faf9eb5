// Dictation of one page: the engine, the level meter and the keys, made once
// per application object (src/app) and shared by the composer and the notifications.

import type { UiLogger } from "../log/logger";
import type { ControlEngine } from "../engine/control";
import type { AppStore } from "../state/store";
import { prefValue } from "../state/prefs";
import { DictationEngine } from "./dictation";
import { DictationKeys } from "./keys";
import { LevelMeter } from "./meter";

export interface Voice {
  meter: LevelMeter;
  engine: DictationEngine;
  keys: DictationKeys;
}

/** What dictation needs of the application object. */
export interface VoiceHost {
  readonly store: AppStore;
  readonly control: ControlEngine;
  readonly log: UiLogger;
}

export function makeVoice(app: VoiceHost): Voice {
  const meter = new LevelMeter(undefined, app.log);
  const engine = new DictationEngine(app.store, app.control, meter, app.log);
  const keys = new DictationKeys({
    engine,
    prefs: () => prefValue.voice(app.store.prefs.peek()),
    holdMs: () => prefValue.holdMs(app.store.prefs.peek()),
    target: () => {
      const id = app.store.activeId.peek();
      return id ? { kind: "composer", tabId: id } : undefined;
    },
  });
  // A refusal is told until dictation is idle again.
  engine.onPhase((p) => {
    if (p.phase === "idle") keys.notice.value = undefined;
  });
  return { meter, engine, keys };
}

export { DictationEngine, sameTarget, type DictationTarget } from "./dictation";
export { LevelMeter } from "./meter";
export { DictationKeys, parseKey } from "./keys";
