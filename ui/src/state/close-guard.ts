// Views holding work that is not saved yet (the editor's buffer) register
// here; the window asks before it closes while any of them does. The question
// is the window's own dialog (the browser's would be titled with the page's
// address and answer OK/Cancel): askDiscard puts it up, the dialog answers.

import { signal } from "@preact/signals";

interface Guard {
  unsaved: () => boolean;
  question: string;
}

const guards = new Set<Guard>();

/** `unsaved` tells whether closing now would lose work; the result removes the guard. */
export function addCloseGuard(unsaved: () => boolean, question: string): () => void {
  const guard = { unsaved, question };
  guards.add(guard);
  return () => guards.delete(guard);
}

/** The question of the first guard holding unsaved work, if any. */
export function unsavedQuestion(): string | undefined {
  for (const guard of guards) if (guard.unsaved()) return guard.question;
  return undefined;
}

/** A question about losing unsaved edits; answering it settles its promise. */
export interface DiscardQuestion {
  text: string;
  answer: (discard: boolean) => void;
}

/** The question the dialog shows, if any; a second one asked meanwhile waits its turn. */
export const discardQuestion = signal<DiscardQuestion | null>(null);
const waiting: DiscardQuestion[] = [];

/** Asks `text` in the window's dialog: true when the user chose to discard the edits. */
export function askDiscard(text: string): Promise<boolean> {
  return new Promise((resolve) => {
    const question: DiscardQuestion = {
      text,
      answer: (discard) => {
        if (discardQuestion.peek() !== question) return;
        discardQuestion.value = waiting.shift() ?? null;
        resolve(discard);
      },
    };
    if (discardQuestion.peek()) waiting.push(question);
    else discardQuestion.value = question;
  });
}

export type Ask = (question: string) => boolean | Promise<boolean>;

/** True when the window may close: nothing unsaved, or the user agreed to lose it. */
export async function confirmClose(ask: Ask = askDiscard): Promise<boolean> {
  const question = unsavedQuestion();
  return question === undefined || (await ask(question));
}

/**
 * A close the page did not start (the window manager's close button, Alt+F4)
 * reaches it as "beforeunload": hold it while work is unsaved, with the
 * question as the text the window asks. The result removes the listener.
 */
export function holdUnloadWhileUnsaved(target: Pick<Window, "addEventListener" | "removeEventListener"> = window): () => void {
  const listener = (event: BeforeUnloadEvent) => {
    const question = unsavedQuestion();
    if (question === undefined) return;
    event.preventDefault();
    event.returnValue = question;
  };
  target.addEventListener("beforeunload", listener);
  return () => target.removeEventListener("beforeunload", listener);
}
