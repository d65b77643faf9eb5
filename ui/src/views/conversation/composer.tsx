// The composer: the message box with send, steer, queue and abort, the
// queued messages and the pickers.

import { useEffect, useRef, useState } from "preact/hooks";
import { SendIcon, StoppedIcon } from "../../design/icons";
import { errorText } from "../../platform/errors";
import type { App } from "../../state/boot";
import type { ConversationTab } from "../../state/tab";
import { VIEW_TEXTS as T } from "../texts";
import { composerAction } from "./keys";
import { Pickers } from "./pickers";
import { ComposerVoice } from "../voice";

export function Composer({ app, tab }: { app: App; tab: ConversationTab }) {
  const [text, setText] = useState("");
  const [error, setError] = useState<string | undefined>();
  const streaming = tab.status === "running";
  const ref = useRef<HTMLTextAreaElement>(null);
  useEffect(() => ref.current?.focus(), [tab.id]);

  // A focus that was in a card that has gone (an answered approval) comes back here.
  const questions = tab.pending.length;
  useEffect(() => {
    const active = document.activeElement;
    if (!active || active === document.body || !active.isConnected) ref.current?.focus();
  }, [questions]);

  const run = (p: Promise<unknown>) => p.catch((err: unknown) => setError(errorText(err)));
  // A message that could not go out comes back into the box, unless something new was typed.
  const keep = (message: string) => setText((current) => (current.trim() ? current : message));
  const submit = (how: "send" | "steer" | "queue") => {
    const message = text.trim();
    if (!message) return;
    setText("");
    setError(undefined);
    // A failed send is told in the conversation itself; the text is kept.
    if (how === "send") void app.conversations.send(tab.id, message).catch(() => keep(message));
    else
      void app.conversations.request(tab.id, how === "steer" ? "steer" : "follow_up", { message }).catch((err: unknown) => {
        keep(message);
        setError(errorText(err));
      });
  };
  const sendNow = (message: string) => void run(app.conversations.sendNow(tab.id, message));
  const abort = () => void run(app.conversations.request(tab.id, "abort"));
  const onKeyDown = (e: KeyboardEvent) => {
    const action = composerAction(e, streaming, text.trim() !== "");
    if (action === "send" || action === "steer" || action === "queue") {
      e.preventDefault();
      submit(action);
    } else if (action === "abort") {
      e.preventDefault();
      abort();
    }
  };
  const queued = [...tab.queue.steering.map((m) => ({ m, steering: true })), ...tab.queue.followUp.map((m) => ({ m, steering: false }))];
  return (
    <div class="composer">
      {queued.length > 0 && (
        <ul class="queued">
          {queued.map((q, i) => (
            <li key={i} data-queue={q.steering ? "steering" : "followUp"}>
              <span class="muted">{T.queued}:</span> {q.m}
              {q.steering && (
                <button type="button" class="btn btn-ghost btn-sm" data-action="send-now" onClick={() => sendNow(q.m)}>
                  {T.sendNow}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {error && <p class="error">{error}</p>}
      <div class="composer-box">
        <textarea
          ref={ref}
          rows={3}
          value={text}
          disabled={tab.readOnly}
          placeholder={streaming ? T.placeholderStreaming : T.placeholder}
          onInput={(e) => setText(e.currentTarget.value)}
          onKeyDown={onKeyDown}
        />
        <div class="composer-actions">
          <Pickers app={app} tab={tab} />
          <ComposerVoice app={app} tabId={tab.id} text={text} setText={setText} />
          <span class="composer-spacer" />
          {streaming && (
            <button type="button" class="btn btn-sm" onClick={abort}>
              <StoppedIcon class="icon-sm" aria-hidden />
              {T.abort}
            </button>
          )}
          <button type="button" class="btn btn-sm btn-primary" disabled={!text.trim() || tab.readOnly} onClick={() => submit(streaming ? "steer" : "send")}>
            <SendIcon class="icon-sm" aria-hidden />
            {streaming ? T.steer : T.send}
          </button>
        </div>
      </div>
    </div>
  );
}
