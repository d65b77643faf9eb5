// The shown conversation: its state line, rows, open questions and composer;
// before the first message, what to do and where the agent works.

import type { Signal } from "@preact/signals";
import { Badge, EmptyState } from "../../design/components";
import { BranchIcon, FolderIcon, NewConversationIcon } from "../../design/icons";
import type { App } from "../../state/boot";
import type { ConversationTab } from "../../state/tab";
import { displayPath } from "../format";
import { VIEW_TEXTS as T } from "../texts";
import { Composer } from "./composer";
import { Questions } from "./questions";
import { ReadOnlyBanner } from "./read-only-banner";
import { RowList } from "./row-list";

export function Pane({ app, tab }: { app: App; tab: Signal<ConversationTab> }) {
  const s = tab.value;
  const empty = s.items.length === 0 && !s.historyLoading && (s.status === "idle" || s.status === "starting");
  const home = app.store.paths.value?.home;
  const branch = app.store.branches.value[s.cwd];
  return (
    <section class="pane" data-tab={s.id} data-status={s.status}>
      {s.readOnly && <ReadOnlyBanner app={app} tab={s} />}
      {s.status === "starting" && <div class="pane-status muted">{T.starting}</div>}
      {s.historyLoading && <div class="pane-status muted">{T.loadingHistory}</div>}
      {empty ? (
        <div class="rows rows-empty">
          <EmptyState
            icon={NewConversationIcon}
            title={T.emptyConversationTitle}
            facts={
              <>
                {s.cwd && (
                  <Badge icon={FolderIcon}>
                    <span class="mono" title={`${T.folder}: ${s.cwd}`}>{displayPath(s.cwd, home)}</span>
                  </Badge>
                )}
                {branch && (
                  <Badge icon={BranchIcon}>
                    <span class="mono" title={T.branch}>{branch}</span>
                  </Badge>
                )}
              </>
            }
          >
            {T.emptyConversation}
          </EmptyState>
        </div>
      ) : (
        <RowList items={s.items} tabId={s.id} />
      )}
      {s.status === "error" && !s.readOnly && (
        <div class="pane-retry">
          <button type="button" class="btn btn-primary" data-action="retry-start" onClick={() => app.conversations.retryStart(s.id)}>
            {T.retry}
          </button>
        </div>
      )}
      <Questions app={app} tab={s} home={home} />
      <Composer app={app} tab={s} />
    </section>
  );
}
