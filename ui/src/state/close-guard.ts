// Views holding work that is not saved yet (the editor's buffer) register
// here; the window asks before it closes while any of them does.

const guards = new Set<() => boolean>();

/** `unsaved` tells whether closing now would lose work; the result removes the guard. */
export function addCloseGuard(unsaved: () => boolean): () => void {
  guards.add(unsaved);
  return () => guards.delete(unsaved);
}

export function hasUnsavedWork(): boolean {
  for (const unsaved of guards) if (unsaved()) return true;
  return false;
}

/** True when the window may close: nothing unsaved, or the user agreed to lose it. */
export function confirmClose(question: string, ask: (q: string) => boolean = (q) => window.confirm(q)): boolean {
  return !hasUnsavedWork() || ask(question);
}
