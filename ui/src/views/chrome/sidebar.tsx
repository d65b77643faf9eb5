// The sidebar: the folders (each starts a conversation in it) and the list of
// conversations, pinned first, then the newest.

import { useState } from "preact/hooks";
import { errorText } from "../../platform/errors";
import { pickFolder } from "../../platform/dialog";
import type { App } from "../../state/boot";
import { baseName, sessionLabel } from "../../state/tab";
import { relativeTime, sortedSessions } from "../format";
import { VIEW_TEXTS as T } from "../texts";

export function Sidebar({ app }: { app: App }) {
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
  const sessions = sortedSessions(store.sessions.value);
  const now = Date.now();
  return (
    <nav class="sidebar">
      <section>
        <h2>{T.folders}</h2>
        <ul class="folders">
          {store.projects.value.map((p) => (
            <li key={p.id} title={p.cwd}>
              <span class="folder-name">{p.name}</span>
              <button type="button" class="icon" title={T.newIn(p.name)} aria-label={T.newIn(p.name)} onClick={() => app.newConversationIn(p.cwd)}>
                +
              </button>
            </li>
          ))}
        </ul>
        <button type="button" class="add-folder" data-action="open-folder" onClick={() => void openFolder()}>
          {T.addFolder}
        </button>
        {error && <p class="error">{error}</p>}
      </section>
      <section class="sessions">
        <h2>{T.conversations}</h2>
        {sessions.length === 0 && <p class="muted">{T.noConversations}</p>}
        <ul>
          {sessions.map((s) => (
            <li key={s.path} class="session-item">
              <button type="button" class="session" data-session={s.path} title={s.firstPrompt ?? s.title} onClick={() => app.conversations.open({ sessionFile: s.path })}>
                <span class="session-title">
                  {s.pinned && <span class="pin" title={T.pinned}>●</span>}
                  {sessionLabel(s)}
                </span>
                <span class="session-meta">
                  {baseName(s.cwd)} · {relativeTime(s.updatedAt, now)}
                  {s.source === "windows" ? ` · ${T.fromTerminal}` : ""}
                </span>
              </button>
              <button
                type="button"
                class={`icon pin-toggle${s.pinned ? " on" : ""}`}
                data-action="pin"
                data-session={s.path}
                aria-pressed={s.pinned}
                title={s.pinned ? T.unpin : T.pin}
                aria-label={s.pinned ? T.unpin : T.pin}
                onClick={() => app.setPinned(s, !s.pinned).catch((err: unknown) => setError(T.pinFailed(errorText(err))))}
              >
                {s.pinned ? "★" : "☆"}
              </button>
            </li>
          ))}
        </ul>
      </section>
    </nav>
  );
}
