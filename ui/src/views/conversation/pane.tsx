// The shown conversation: its state line, rows, open questions and composer.

import type { Signal } from "@preact/signals";
import type { App } from "../../state/boot";
import type { ConversationTab } from "../../state/tab";
import { VIEW_TEXTS as T } from "../texts";
import { Composer } from "./composer";
import { Questions } from "./questions";
import { ReadOnlyBanner } from "./read-only-banner";
import { RowList } from "./row-list";

export function Pane({ app, tab }: { app: App; tab: Signal<ConversationTab> }) {
  const s = tab.value;
  return (
    <section class="pane" data-tab={s.id} data-status={s.status}>
      {s.readOnly && <ReadOnlyBanner app={app} tab={s} />}
      {s.status === "starting" && <div class="pane-status muted">{T.starting}</div>}
      {s.historyLoading && <div class="pane-status muted">{T.loadingHistory}</div>}
      <RowList items={s.items} tabId={s.id} />
      {s.status === "error" && !s.readOnly && (
        <div class="pane-retry">
          <button type="button" class="primary" data-action="retry-start" onClick={() => app.conversations.retryStart(s.id)}>
            {T.retry}
          </button>
        </div>
      )}
      <Questions app={app} tab={s} />
      <Composer app={app} tab={s} />
    </section>
  );
}
