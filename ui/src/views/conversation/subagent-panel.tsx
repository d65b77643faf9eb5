// The sub-agents of a conversation: their records with status and progress;
// one opened shows its own rows, the files it changed, and lets the user
// steer, resume or cancel it.

import { useEffect, useMemo, useState } from "preact/hooks";
import { Badge, IconButton, type Tone } from "../../design/components";
import { CloseIcon, FileIcon, StoppedIcon, SubagentIcon } from "../../design/icons";
import type { SubagentRecord } from "../../conversation/types";
import { subagentRows, touchedFiles } from "../../engine/subagent-transcripts";
import { errorText } from "../../platform/errors";
import { useApp } from "../app-context";
import type { ConversationTab } from "../../state/tab";
import { RowPlace, RowView } from "./rows";
import { CONV_VIEW_TEXTS as T } from "./texts";
import "./side-panel.css";
import "./subagent-panel.css";

const LIVE = new Set(["pending", "started", "running"]);

function statusTone(status: string): Tone {
  if (LIVE.has(status)) return "accent";
  if (status === "completed" || status === "done") return "success";
  if (status === "failed" || status === "error") return "danger";
  return "neutral";
}

/** A one-line progress of the record: its last intent, else what the agent reports as progress. */
function progressLine(r: SubagentRecord): string {
  if (r.lastIntent) return r.lastIntent;
  for (const k of ["task", "description", "prompt"]) {
    const v = r[k];
    if (typeof v === "string" && v.trim()) return v.trim().split("\n")[0]!;
  }
  return "";
}

function SubagentStatus({ status }: { status: string }) {
  return <Badge tone={statusTone(status)}>{T.subagentStatus[status] ?? status}</Badge>;
}

function SubagentDetail({ tab, record, onBack }: { tab: ConversationTab; record: SubagentRecord; onBack: () => void }) {
  const app = useApp();
  const reader = app.conversations.subagentTranscripts;
  const transcript = reader.of(tab.id, record.id).value;
  const touches = reader.touchesOf(tab.id, record.id).value;
  const stream = tab.subagentStreams[record.id];
  const [text, setText] = useState("");
  const [error, setError] = useState<string | undefined>();
  const live = LIVE.has(record.status);
  const home = app.store.paths.value?.home;
  const place = useMemo(() => ({ folder: tab.cwd, home }), [tab.cwd, home]);
  const ended = stream?.endedTs.length ?? 0;

  useEffect(() => {
    app.conversations.showSubagent(tab.id, record.id, true);
    return () => app.conversations.showSubagent(tab.id, record.id, false);
  }, [tab.id, record.id]);
  // Read again when it opens, when one of its messages ends and when its status changes.
  useEffect(() => {
    void reader.read(tab.id, record);
  }, [tab.id, record.id, record.status, ended]);
  useEffect(() => {
    if (!stream) void reader.readTouches(tab.id, record);
  }, [tab.id, record.id]);

  const rows = useMemo(() => subagentRows(record, transcript.messages, stream), [record.status, transcript.messages, stream]);
  const files = touchedFiles([...(touches ?? []), ...(stream?.fileChanges ?? [])]);
  const run = (p: Promise<unknown>) => {
    setError(undefined);
    p.catch((err: unknown) => setError(errorText(err)));
  };
  const send = () => {
    const message = text.trim();
    if (!message) return;
    setText("");
    run(app.conversations.request(tab.id, live ? "steer_subagent" : "resume_subagent", { subagentId: record.id, message }));
  };
  return (
    <div class="subagent-detail" data-subagent={record.id}>
      <div class="subagent-head">
        <button type="button" class="btn btn-ghost btn-sm" onClick={onBack}>
          {T.back}
        </button>
        <span class="subagent-name">{record.agent || record.id}</span>
        <SubagentStatus status={record.status} />
        {live && (
          <IconButton
            icon={StoppedIcon}
            label={T.cancelSubagent}
            data={{ action: "cancel-subagent" }}
            onClick={() => run(app.conversations.request(tab.id, "cancel_subagent", { subagentId: record.id }))}
          />
        )}
      </div>
      {transcript.source === "file" && <div class="muted subagent-note">{T.fromFile}</div>}
      {transcript.error && rows.length === 0 && <p class="error">{transcript.error}</p>}
      <div class="subagent-rows" data-row-count={rows.length}>
        {rows.length === 0 && <div class="muted subagent-note">{transcript.loading ? T.readingTranscript : T.noRowsYet}</div>}
        <RowPlace.Provider value={place}>
          {rows.map((r) => (
            <div key={r.id} class={`row row-${r.kind}`} data-row-kind={r.kind}>
              <RowView row={r} />
            </div>
          ))}
        </RowPlace.Provider>
      </div>
      {files.length > 0 && (
        <details class="subagent-files" open>
          <summary>
            {T.filesTouched} ({files.length})
          </summary>
          <ul>
            {files.map((f) => (
              <li key={f} class="mono" title={f}>
                <FileIcon class="icon-sm" aria-hidden />
                {f}
              </li>
            ))}
          </ul>
        </details>
      )}
      {error && <p class="error">{error}</p>}
      <div class="subagent-compose">
        <input
          class="input"
          value={text}
          placeholder={T.subagentMessage}
          onInput={(e) => setText(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.isComposing) {
              e.preventDefault();
              send();
            }
          }}
        />
        <button type="button" class="btn btn-sm" data-action={live ? "steer-subagent" : "resume-subagent"} disabled={!text.trim()} onClick={send}>
          {live ? T.steerSubagent : T.resumeSubagent}
        </button>
      </div>
    </div>
  );
}

export function SubagentPanel({ tab, onClose }: { tab: ConversationTab; onClose: () => void }) {
  const [openId, setOpenId] = useState<string | undefined>();
  const records = Object.values(tab.subagents).sort((a, b) => (a.firstSeenAt ?? 0) - (b.firstSeenAt ?? 0));
  const open = openId ? tab.subagents[openId] : undefined;
  return (
    <aside class="side-panel subagent-panel" aria-label={T.subagents}>
      <div class="side-panel-head">
        <SubagentIcon class="icon-sm" aria-hidden />
        <span class="side-panel-title">{T.subagents}</span>
        <IconButton icon={CloseIcon} label={T.closeWindow} onClick={onClose} />
      </div>
      {open ? (
        <SubagentDetail key={open.id} tab={tab} record={open} onBack={() => setOpenId(undefined)} />
      ) : records.length === 0 ? (
        <p class="muted subagent-note">{T.noSubagents}</p>
      ) : (
        <ul class="subagent-list">
          {records.map((r) => (
            <li key={r.id}>
              <button type="button" class="list-row subagent-item" data-subagent={r.id} data-status={r.status} onClick={() => setOpenId(r.id)}>
                <span class="list-row-main">
                  <span class="list-row-title">{r.agent || r.id}</span>
                  <span class="list-row-meta">{progressLine(r)}</span>
                </span>
                <SubagentStatus status={r.status} />
              </button>
            </li>
          ))}
        </ul>
      )}
    </aside>
  );
}
