// Views holding work that is not saved yet (the editor's buffer) register
// here; the window asks before it closes while any of them does.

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

/** True when the window may close: nothing unsaved, or the user agreed to lose it. */
export function confirmClose(ask: (q: string) => boolean = (q) => window.confirm(q)): boolean {
  const question = unsavedQuestion();
  return question === undefined || ask(question);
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
