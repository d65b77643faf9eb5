// The question before unsaved edits are lost (closing a tab or the window,
// leaving a file): the window's own dialog, the keyboard kept inside it and
// given back when it goes. Esc and the first button keep the edits.

import { useEffect, useRef } from "preact/hooks";
import { useFocusTrap } from "../../design/focus-trap";
import { discardQuestion, type DiscardQuestion } from "../../state/close-guard";
import { VIEW_TEXTS as T } from "../texts";
import "./discard-dialog.css";

export function DiscardDialogHost() {
  const question = discardQuestion.value;
  return question ? <DiscardDialog key={question.text} question={question} /> : null;
}

function DiscardDialog({ question }: { question: DiscardQuestion }) {
  const box = useRef<HTMLDivElement>(null);
  const keep = useRef<HTMLButtonElement>(null);
  useFocusTrap(box);
  useEffect(() => keep.current?.focus(), []);
  useEffect(() => {
    // Ahead of the other listeners: Esc here keeps the edits and nothing else.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      question.answer(false);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [question]);
  return (
    <div class="discard-scrim">
      <div ref={box} tabIndex={-1} class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="discard-question" data-dialog="discard">
        <p id="discard-question" class="discard-question">
          {question.text}
        </p>
        <div class="dialog-actions">
          <button ref={keep} type="button" class="btn" data-answer="keep" onClick={() => question.answer(false)}>
            {question.answers?.keep ?? T.keepEditing}
          </button>
          <button type="button" class="btn btn-danger" data-answer="discard" onClick={() => question.answer(true)}>
            {question.answers?.discard ?? T.discardEdits}
          </button>
        </div>
      </div>
    </div>
  );
}
