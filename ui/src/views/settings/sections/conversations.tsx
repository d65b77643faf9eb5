// Conversas: whether the list holds the terminal copy's conversations, and
// how the list is filtered and sorted.

import type { JSX } from "preact";
import { prefValue, type SessionListPrefs } from "../../../state/prefs";
import { useApp } from "../../app-context";
import { useSettings } from "../use-settings";
import { SETTINGS_TEXTS as T } from "../../../settings/texts";
import { Choice, options, Setting, Switch } from "./controls";

export function ConversationsSection(): JSX.Element {
  const app = useApp();
  const s = useSettings();
  const prefs = app.store.prefs.value;
  const list = prefValue.sessionList(prefs);
  const edit = s.prefs;
  return (
    <div class="settings-fields">
      <Switch name="windowsChats" label={T.windowsChats} checked={prefValue.windowsChats(prefs)} onChange={(on) => edit.setWindowsChats(on)} />
      <Setting label={T.listSource} name="listSource">
        <Choice name="listSource" value={list.source} options={options(T.listSources) as [SessionListPrefs["source"], string][]} onChange={(v) => edit.setSessionList({ source: v })} />
      </Setting>
      <Setting label={T.listSort} name="listSort">
        <Choice name="listSort" value={list.sort} options={options(T.listSorts) as [SessionListPrefs["sort"], string][]} onChange={(v) => edit.setSessionList({ sort: v })} />
      </Setting>
    </div>
  );
}
