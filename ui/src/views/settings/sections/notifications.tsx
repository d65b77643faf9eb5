// Notificações: where notices show, for how long, and which events notify.

import type { JSX } from "preact";
import { prefValue, type NotifyPrefs } from "../../../state/prefs";
import { useApp } from "../../app-context";
import { useSettings } from "../use-settings";
import { NOTIFY_SECONDS_RANGE } from "../../../settings/prefs-edits";
import { SETTINGS_TEXTS as T } from "../../../settings/texts";
import { Choice, NumberField, options, Setting, Switch } from "./controls";

const EVENTS = ["done", "permission", "question", "error", "subagent"] as const;

export function NotificationsSection(): JSX.Element {
  const app = useApp();
  const s = useSettings();
  const n = prefValue.notify(app.store.prefs.value);
  const seconds = prefValue.notifySeconds(app.store.prefs.value);
  const edit = s.prefs;
  return (
    <div class="settings-fields">
      <Switch name="banner" label={T.banner} checked={n.banner} onChange={(on) => edit.setNotify({ banner: on })} />
      <Switch name="native" label={T.native} checked={n.native} onChange={(on) => edit.setNotify({ native: on })} />
      <Switch name="whenFocused" label={T.whenFocused} checked={n.whenFocused} onChange={(on) => edit.setNotify({ whenFocused: on })} />
      <Setting label={T.seconds} name="seconds">
        <NumberField name="seconds" value={seconds} min={NOTIFY_SECONDS_RANGE[0]} max={NOTIFY_SECONDS_RANGE[1]} onCommit={(v) => edit.setNotifySeconds(v)} />
      </Setting>
      <Switch name="keepAsks" label={T.keepAsks} checked={n.keepAsks} onChange={(on) => edit.setNotify({ keepAsks: on })} />
      <Setting label={T.monitor} name="monitor">
        <Choice name="monitor" value={n.monitor} options={options(T.monitors) as [NotifyPrefs["monitor"], string][]} onChange={(v) => edit.setNotify({ monitor: v })} />
      </Setting>
      <h4 class="settings-subhead">{T.events}</h4>
      {EVENTS.map((e) => (
        <Switch key={e} name={`event-${e}`} label={T.eventNames[e] ?? e} checked={n.events[e]} onChange={(on) => edit.setNotify({ events: { [e]: on } })} />
      ))}
    </div>
  );
}
