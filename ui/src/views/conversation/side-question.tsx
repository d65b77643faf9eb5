// The side-question window over a conversation: a question answered beside
// the running turn, the earlier records (each can be continued), cancel.

import { useEffect, useRef, useState } from "preact/hooks";
import { IconButton } from "../../design/components";
import { useReturnFocus } from "../../design/return-focus";
import { CloseIcon, SideQuestionIcon } from "../../design/icons";
import { useApp } from "../app-context";
import type { ConversationTab } from "../../state/tab";
import { renderMarkdown } from "./markdown";
import { CONV_VIEW_TEXTS as T } from "./texts";
import "./markdown.css";
import "./side-panel.css";
import "./side-question.css";

function Answer({ text }: { text: string }) {
  return <div class="md" dangerouslySetInnerHTML={{ __html: renderMarkdown(text) }} />;
}

export function SideQuestion({ tab, onClose }: { tab: ConversationTab; onClose: () => void }) {
  const side = useApp().conversations.sideQuestions;
  const state = side.of(tab.id).value;
  const [text, setText] = useState("");
  const [recordId, setRecordId] = useState<string | undefined>();
  const input = useRef<HTMLInputElement>(null);
  const box = useRef<HTMLDivElement>(null);
  useReturnFocus(box);
  useEffect(() => {
    void side.loadHistory(tab.id);
    input.current?.focus();
  }, [tab.id]);

  const continuing = recordId ? state.records.find((r) => r.id === recordId) : undefined;
  const ask = () => {
    const q = text.trim();
    if (!q || state.waiting) return;
    setText("");
    void side.ask(tab.id, q, continuing?.id);
  };
  return (
    <div ref={box} class="card side-question" role="dialog" aria-label={T.sideQuestion} data-waiting={state.waiting ? "" : undefined}>
      <div class="side-panel-head">
        <SideQuestionIcon class="icon-sm" aria-hidden />
        <span class="side-panel-title">{T.sideQuestion}</span>
        <IconButton icon={CloseIcon} label={T.closeWindow} onClick={onClose} />
      </div>
      <div class="side-question-records">
        {state.records.length === 0 && !state.asking && <p class="muted">{T.sideQuestionHint}</p>}
        {state.records.map((r) => (
          <div key={r.id} class="side-record" data-record={r.id}>
            <div class="side-record-question">{r.question}</div>
            <Answer text={r.answer} />
            <button type="button" class="btn btn-ghost btn-sm" data-action="continue-record" disabled={state.waiting} onClick={() => (setRecordId(r.id), input.current?.focus())}>
              {T.continueRecord}
            </button>
          </div>
        ))}
        {state.asking && (
          <div class="side-record streaming" data-record="asking">
            <div class="side-record-question">{state.asking.question}</div>
            {state.answer ? <Answer text={state.answer} /> : <div class="muted">{T.answering}</div>}
          </div>
        )}
      </div>
      {state.error && <p class="error">{state.error}</p>}
      {continuing && (
        <div class="side-continuing muted">
          {T.continuing(continuing.question)}
          <IconButton icon={CloseIcon} label={T.cancel} onClick={() => setRecordId(undefined)} />
        </div>
      )}
      <div class="subagent-compose">
        <input
          ref={input}
          class="input"
          value={text}
          placeholder={T.sideQuestionPlaceholder}
          onInput={(e) => setText(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.isComposing) {
              e.preventDefault();
              ask();
            } else if (e.key === "Escape") {
              e.preventDefault();
              if (state.waiting) void side.cancel(tab.id);
              else onClose();
            }
          }}
        />
        {state.waiting ? (
          <button type="button" class="btn btn-sm" data-action="cancel-side" onClick={() => void side.cancel(tab.id)}>
            {T.cancel}
          </button>
        ) : (
          <button type="button" class="btn btn-sm btn-primary" data-action="ask-side" disabled={!text.trim()} onClick={ask}>
            {T.ask}
          </button>
        )}
      </div>
    </div>
  );
}
