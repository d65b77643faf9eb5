// Ditado: the dictation keys, how long a key is held before dictation
// starts, and whether Esc cancels.

import type { JSX } from "preact";
import { prefValue } from "../../../state/prefs";
import { useApp } from "../../app-context";
import { useSettings } from "../use-settings";
import { HOLD_MS_RANGE } from "../../../settings/prefs-edits";
import { SETTINGS_TEXTS as T } from "../../../settings/texts";
import { NumberField, Setting, Switch } from "./controls";

export function DictationSection(): JSX.Element {
  const app = useApp();
  const s = useSettings();
  const prefs = app.store.prefs.value;
  const v = prefValue.voice(prefs);
  const edit = s.prefs;
  const key = (field: "holdKey" | "toggleKey") => (
    <input
      type="text"
      class="input setting-key"
      value={v[field]}
      data-field={field}
      spellcheck={false}
      onChange={(e) => {
        const text = (e.currentTarget as HTMLInputElement).value.trim();
        if (text) edit.setVoice({ [field]: text });
      }}
    />
  );
  return (
    <div class="settings-fields">
      <Setting label={T.holdKey} name="holdKey">
        {key("holdKey")}
      </Setting>
      <Setting label={T.toggleKey} name="toggleKey">
        {key("toggleKey")}
      </Setting>
      <Setting label={T.holdMs} note={T.holdMsNote} name="holdMs">
        <NumberField name="holdMs" value={prefValue.holdMs(prefs)} min={HOLD_MS_RANGE[0]} max={HOLD_MS_RANGE[1]} step={10} onCommit={(t) => edit.setHoldMs(t)} />
      </Setting>
      <Switch name="escCancels" label={T.escCancels} checked={v.escCancels} onChange={(on) => edit.setVoice({ escCancels: on })} />
    </div>
  );
}
