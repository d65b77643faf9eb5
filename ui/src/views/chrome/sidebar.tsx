// The sidebar: the folders (each starts a conversation in it) and the list of
// conversations, pinned first, then the newest.

import { useState } from "preact/hooks";
import { IconButton } from "../../design/components";
import { AddFolderIcon, FolderIcon, NewConversationIcon, PinIcon, StatsIcon } from "../../design/icons";
import { errorText } from "../../platform/errors";
import { pickFolder } from "../../platform/dialog";
import { baseName, sessionLabel } from "../../state/tab";
import { prefValue } from "../../state/prefs";
import { plainTitle, relativeTime, sortedSessions } from "../format";
import { VIEW_TEXTS as T } from "../texts";
import { useApp } from "../app-context";
import { STATS_TEXTS } from "../stats/texts";
import "./sidebar.css";

export function Sidebar() {
  const app = useApp();
  const store = app.store;
  const [error, setError] = useState<string | undefined>();
  const openFolder = async () => {
    setError(undefined);
    try {
      const folder = await pickFolder(T.chooseFolder);
      if (folder) app.newConversationIn(folder);
    } catch (err) {
      setError(errorText(err));
    }
  };
  // After a pin or unpin the list keeps its order while the pointer (or the
  // focus) is still on it: the star just clicked stays under the pointer,
  // showing what a second click would do; the pinned one moves up after.
  const [heldOrder, setHeldOrder] = useState<readonly string[] | null>(null);
  const sessions = keepOrder(sortedSessions(store.sessions.value, prefValue.sessionList(store.prefs.value)), heldOrder);
  const now = Date.now();
  return (
    <nav class="sidebar">
      <section>
        <h2 class="sidebar-heading">{T.folders}</h2>
        <ul class="folders">
          {store.projects.value.map((p) => (
            <li key={p.id} class="list-row folder-row" title={p.cwd}>
              <FolderIcon class="icon-sm muted" aria-hidden />
              <span class="folder-name">{p.name}</span>
              <IconButton icon={NewConversationIcon} label={T.newIn(p.name)} onClick={() => app.newConversationIn(p.cwd)} />
            </li>
          ))}
        </ul>
        <button type="button" class="btn btn-sm add-folder" data-action="open-folder" onClick={() => void openFolder()}>
          <AddFolderIcon class="icon-sm" aria-hidden />
          {T.addFolder}
        </button>
        {error && <p class="error">{error}</p>}
      </section>
      <section class="sessions">
        <h2 class="sidebar-heading">{T.conversations}</h2>
        {sessions.length === 0 && <p class="sidebar-empty muted">{T.noConversations}</p>}
        <ul onMouseLeave={() => setHeldOrder(null)} onFocusOut={(e) => !(e.currentTarget as HTMLElement).contains(e.relatedTarget as Node | null) && setHeldOrder(null)}>
          {sessions.map((s) => (
            <li key={s.path} class="list-row session-item">
              <button type="button" class="session list-row-main" data-session={s.path} title={s.firstPrompt ?? s.title} onClick={() => app.conversations.open({ sessionFile: s.path })}>
                <span class="list-row-title session-title">{plainTitle(sessionLabel(s))}</span>
                <span class="list-row-meta session-meta">
                  {baseName(s.cwd)} · {relativeTime(s.updatedAt, now)}
                  {s.source === "windows" ? ` · ${T.fromTerminal}` : ""}
                </span>
              </button>
              <IconButton
                icon={PinIcon}
                label={s.pinned ? T.unpin : T.pin}
                class={`pin-toggle${s.pinned ? " on" : ""}`}
                pressed={s.pinned}
                data={{ action: "pin", session: s.path }}
                onClick={() => {
                  setHeldOrder(sessions.map((x) => x.path));
                  void app.setPinned(s, !s.pinned).catch((err: unknown) => setError(T.pinFailed(errorText(err))));
                }}
              />
            </li>
          ))}
        </ul>
      </section>
      <section class="stats-entry">
        <button type="button" class="btn btn-sm stats-open" data-action="open-stats" aria-pressed={app.stats.open.value} onClick={() => app.stats.show()}>
          <StatsIcon class="icon-sm" aria-hidden />
          {STATS_TEXTS.open}
        </button>
      </section>
    </nav>
  );
}

/** The sessions in a held order (new ones after), or as they are when none is held. */
function keepOrder<T extends { path: string }>(sessions: readonly T[], order: readonly string[] | null): readonly T[] {
  if (!order) return sessions;
  const at = new Map(order.map((path, i) => [path, i]));
  return [...sessions].sort((a, b) => (at.get(a.path) ?? order.length) - (at.get(b.path) ?? order.length));
}
