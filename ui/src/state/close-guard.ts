// Views holding work that is not saved yet (the editor's buffer) register
// here, and so do the shells, for a command still running in one; the window
// asks before it closes while any of them does. The question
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

/** The dialog's two buttons when they are not about edits: stay, or go ahead. */
export interface Answers {
  keep: string;
  discard: string;
}

/** A question about losing unsaved edits; answering it settles its promise. */
export interface DiscardQuestion {
  text: string;
  /** Other words for the buttons (a command that would end); absent: the edits' own. */
  answers?: Answers;
  answer: (discard: boolean) => void;
}

/** The question the dialog shows, if any; a second one asked meanwhile waits its turn. */
export const discardQuestion = signal<DiscardQuestion | null>(null);
const waiting: DiscardQuestion[] = [];

/** Asks `text` in the window's dialog: true when the user chose to discard the edits. */
export function askDiscard(text: string, answers?: Answers): Promise<boolean> {
  return new Promise((resolve) => {
    const question: DiscardQuestion = {
      text,
      ...(answers ? { answers } : {}),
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

export type Ask = (question: string, answers?: Answers) => boolean | Promise<boolean>;

/** A question about work that is still running (a command in a shell), with its buttons. */
export interface RunningQuestion {
  text: string;
  answers: Answers;
}

/**
 * What a close would end while it runs. `ofTab` and `ofWindow` look afresh;
 * `known` answers at once from the last look, for a close that cannot wait.
 */
export interface RunningCheck {
  ofTab: (tabId: string) => Promise<RunningQuestion | undefined>;
  ofWindow: () => Promise<RunningQuestion | undefined>;
  known: () => RunningQuestion | undefined;
}

const runningChecks = new Set<RunningCheck>();

/** The result removes the check. */
export function addRunningCheck(check: RunningCheck): () => void {
  runningChecks.add(check);
  return () => runningChecks.delete(check);
}

async function askRunning(look: (check: RunningCheck) => Promise<RunningQuestion | undefined>, ask: Ask): Promise<boolean> {
  for (const check of runningChecks) {
    const question = await look(check);
    if (question && !(await ask(question.text, question.answers))) return false;
  }
  return true;
}

/** True when the tab may close: nothing of it runs, or the user agreed to end it. */
export function confirmTabEnds(tabId: string, ask: Ask = askDiscard): Promise<boolean> {
  return askRunning((check) => check.ofTab(tabId), ask);
}

/** True when the window may close: nothing unsaved or running, or the user agreed to lose it. */
export async function confirmClose(ask: Ask = askDiscard): Promise<boolean> {
  const question = unsavedQuestion();
  if (question !== undefined && !(await ask(question))) return false;
  return askRunning((check) => check.ofWindow(), ask);
}

/** The question a close that cannot wait asks: unsaved work first, then what is known to run. */
function closeQuestion(): string | undefined {
  const question = unsavedQuestion();
  if (question !== undefined) return question;
  for (const check of runningChecks) {
    const running = check.known();
    if (running) return running.text;
  }
  return undefined;
}

/**
 * A close the page did not start (the window manager's close button, Alt+F4)
 * reaches it as "beforeunload": hold it while work is unsaved, with the
 * question as the text the window asks. The result removes the listener.
 */
export function holdUnloadWhileUnsaved(target: Pick<Window, "addEventListener" | "removeEventListener"> = window): () => void {
  const listener = (event: BeforeUnloadEvent) => {
    const question = closeQuestion();
    if (question === undefined) return;
    event.preventDefault();
    event.returnValue = question;
  };
  target.addEventListener("beforeunload", listener);
  return () => target.removeEventListener("beforeunload", listener);
}
