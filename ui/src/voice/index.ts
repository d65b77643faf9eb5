// Dictation of one page: the engine, the level meter and the keys, made once
// per application object and shared by the composer and the notifications.

import type { App } from "../state/boot";
import { prefValue } from "../state/prefs";
import { DictationEngine } from "./dictation";
import { DictationKeys } from "./keys";
import { LevelMeter } from "./meter";

export interface Voice {
  meter: LevelMeter;
  engine: DictationEngine;
  keys: DictationKeys;
}

const made = new WeakMap<App, Voice>();

export function voiceOf(app: App): Voice {
  let v = made.get(app);
  if (!v) {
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
    v = { meter, engine, keys };
    made.set(app, v);
  }
  return v;
}

export { DictationEngine, sameTarget, type DictationTarget } from "./dictation";
export { LevelMeter } from "./meter";
export { DictationKeys, parseKey } from "./keys";
