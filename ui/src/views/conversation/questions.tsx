// The cards of a tab's open questions (tool approvals, choices, inputs),
// with the countdown of the timed ones.

import { useEffect, useState } from "preact/hooks";
import { useApp } from "../app-context";
import type { ConversationTab } from "../../state/tab";
import { ApprovalIcon, FolderIcon } from "../../design/icons";
import { displayPath } from "../format";
import { askAnswer, countdownText, type DialogAnswer, type PendingQuestion } from "../../rpc/dialogs";
import { VIEW_TEXTS as T } from "../texts";
import "./markdown.css";
import "./questions.css";

function QuestionCard({ tab, q, now, home }: { tab: ConversationTab; q: PendingQuestion; now: number; home: string | undefined }) {
  const app = useApp();
  const tabId = tab.id;
  const [text, setText] = useState("");
  const [chosen, setChosen] = useState<Record<string, string[]>>({});
  const answer = (a: DialogAnswer) => app.conversations.answer(tabId, q.id, a);
  const countdown = countdownText(q, now);
  const title = q.toolApproval ? T.approvalTitle(q.toolApproval.tool) : q.title;
  return (
    <div class={`card question${q.toolApproval ? " approval" : ""}`} data-question={q.method}>
      {title && (
        <div class="card-title question-title">
          {q.toolApproval && <ApprovalIcon class="icon-md question-icon" aria-hidden />}
          {title}
        </div>
      )}
      {q.toolApproval?.details && <pre class="question-details">{q.toolApproval.details}</pre>}
      {q.toolApproval && tab.cwd && (
        <div class="question-where" title={tab.cwd}>
          <FolderIcon class="icon-sm" aria-hidden />
          {T.runsIn} <span class="mono">{displayPath(tab.cwd, home)}</span>
        </div>
      )}
      {q.message && <div class="question-message">{q.message}</div>}
      {q.method === "select" && (
        <div class="question-options">
          {q.options.map((o, i) => (
            <button type="button" key={o} class={i === 0 ? "btn btn-primary" : "btn"} title={q.choice?.details[i]} onClick={() => answer({ value: o })}>
              {o}
            </button>
          ))}
        </div>
      )}
      {q.method === "confirm" && (
        <div class="question-options">
          <button type="button" class="btn btn-primary" data-answer="yes" onClick={() => answer({ confirmed: true })}>
            {q.toolApproval ? T.allow : T.yes}
          </button>
          <button type="button" class="btn" data-answer="no" onClick={() => answer({ confirmed: false })}>
            {q.toolApproval ? T.deny : T.no}
          </button>
        </div>
      )}
      {(q.method === "input" || q.method === "editor") && (
        <form
          class="question-input"
          onSubmit={(e) => {
            e.preventDefault();
            answer({ value: text });
            if (q.secret) setText("");
          }}
        >
          {q.method === "editor" ? (
            <textarea class="input" rows={6} value={text} onInput={(e) => setText(e.currentTarget.value)} />
          ) : q.secret ? (
            <input class="input" type="password" value={text} onInput={(e) => setText(e.currentTarget.value)} />
          ) : (
            <input class="input" type="text" value={text} onInput={(e) => setText(e.currentTarget.value)} />
          )}
          <button type="submit" class="btn btn-primary">
            {T.answer}
          </button>
        </form>
      )}
      {q.method === "ask" && q.questions && (
        <div class="question-ask">
          {q.questions.map((item) => (
            <fieldset key={item.id}>
              {item.question && <legend>{item.question}</legend>}
              {(item.options ?? []).map((o) => {
                const on = chosen[item.id]?.includes(o.label) ?? false;
                const toggle = () => {
                  const cur = chosen[item.id] ?? [];
                  const next = item.multiSelect ? (on ? cur.filter((x) => x !== o.label) : [...cur, o.label]) : [o.label];
                  setChosen({ ...chosen, [item.id]: next });
                };
                return (
                  <label key={o.label}>
                    <input type={item.multiSelect ? "checkbox" : "radio"} name={`${q.id}-${item.id}`} checked={on} onChange={toggle} />
                    {o.label}
                  </label>
                );
              })}
            </fieldset>
          ))}
          <button type="button" class="btn btn-primary" onClick={() => answer(askAnswer(q.questions ?? [], chosen))}>
            {T.answer}
          </button>
        </div>
      )}
      <div class="question-foot">
        {countdown && <span class="countdown">{countdown}</span>}
        <button type="button" class="btn btn-ghost btn-sm" onClick={() => answer({ cancelled: true })}>
          {T.cancel}
        </button>
      </div>
    </div>
  );
}

export function Questions({ tab, home }: { tab: ConversationTab; home?: string | undefined }) {
  const [now, setNow] = useState(Date.now());
  const timed = tab.pending.some((q) => q.timeout !== undefined);
  // A new card starts from the clock of its arrival, not the last tick's.
  const count = tab.pending.length;
  useEffect(() => setNow(Date.now()), [count]);
  useEffect(() => {
    if (!timed) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [timed]);
  if (tab.pending.length === 0) return null;
  return (
    <div class="questions">
      {tab.pending.map((q) => (
        <QuestionCard key={q.id} tab={tab} q={q} now={now} home={home} />
      ))}
    </div>
  );
}
