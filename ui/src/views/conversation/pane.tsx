// The shown conversation: its state line, rows, open questions and composer;
// before the first message, what to do and where the agent works.

import type { Signal } from "@preact/signals";
import { useCallback, useState } from "preact/hooks";
import { Badge, EmptyState } from "../../design/components";
import { BranchIcon, FolderIcon, NewConversationIcon } from "../../design/icons";
import { useApp } from "../app-context";
import type { ConversationTab } from "../../state/tab";
import { jobEntryId } from "../../terminals";
import { displayPath } from "../format";
import { VIEW_TEXTS as T } from "../texts";
import { Composer } from "./composer";
import { PaneStrip } from "./pane-strip";
import { SideQuestion } from "./side-question";
import { SubagentPanel } from "./subagent-panel";
import { Questions } from "./questions";
import { ReadOnlyBanner } from "./read-only-banner";
import { RowList } from "./row-list";
import { JobStatusOf } from "./rows";
import "./pane.css";

export function Pane({ tab }: { tab: Signal<ConversationTab> }) {
  const app = useApp();
  const s = tab.value;
  const empty = s.items.length === 0 && !s.historyLoading && (s.status === "idle" || s.status === "starting");
  const home = app.store.paths.value?.home;
  const branch = app.store.branches.value[s.cwd];
  const [subagentsOpen, setSubagentsOpen] = useState(false);
  const [sideOpen, setSideOpen] = useState(false);
  const showSubagents = subagentsOpen && Object.keys(s.subagents).length > 0;
  // Read through the tab's entry list, so a row redraws when its job ends.
  const terminals = app.terminals;
  const jobStatusOf = useCallback((jobId: string) => terminals.entries(s.id).value.find((e) => e.id === jobEntryId(jobId))?.status, [terminals, s.id]);
  return (
    <section class="pane" data-tab={s.id} data-status={s.status}>
      {s.readOnly && <ReadOnlyBanner tab={s} />}
      <PaneStrip tab={s} subagentsOpen={showSubagents} onSubagents={() => setSubagentsOpen(!showSubagents)} />
      <JobStatusOf.Provider value={jobStatusOf}>
        <div class="pane-body">
          <div class="pane-main">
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
                          <span class="mono" title={`${T.folder}: ${s.cwd}`}>
                            {displayPath(s.cwd, home)}
                          </span>
                        </Badge>
                      )}
                      {branch && (
                        <Badge icon={BranchIcon}>
                          <span class="mono" title={T.branch}>
                            {branch}
                          </span>
                        </Badge>
                      )}
                    </>
                  }
                >
                  {T.emptyConversation}
                </EmptyState>
              </div>
            ) : (
              <RowList items={s.items} tabId={s.id} folder={s.cwd} home={home} />
            )}
            {s.status === "error" && !s.readOnly && (
              <div class="pane-retry">
                <button type="button" class="btn btn-primary" data-action="retry-start" onClick={() => app.conversations.retryStart(s.id)}>
                  {T.retry}
                </button>
              </div>
            )}
            {sideOpen && <SideQuestion tab={s} onClose={() => setSideOpen(false)} />}
            <Questions tab={s} home={home} />
            <Composer tab={s} sideOpen={sideOpen} onSide={() => setSideOpen(!sideOpen)} />
          </div>
          {showSubagents && <SubagentPanel tab={s} onClose={() => setSubagentsOpen(false)} />}
        </div>
      </JobStatusOf.Provider>
    </section>
  );
}
