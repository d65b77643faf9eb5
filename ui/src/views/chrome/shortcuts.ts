// The window's shortcuts on the page: one listener for the whole window, at
// the end of the key's way, so a terminal or the editor that took the key
// first keeps it. Behind an open dialog they do nothing.

import { useEffect } from "preact/hooks";
import type { App } from "../../app/app";
import { closeTabGuarded, newConversationHere, stepTab } from "../../shortcuts/actions";
import { windowShortcut } from "../../shortcuts/keys";

/** Puts the keyboard in the shown conversation's message box. */
export function focusComposer(): boolean {
  const box = document.querySelector<HTMLTextAreaElement>(".composer textarea");
  box?.focus();
  return !!box;
}

/** The shown conversation's message box takes the keyboard once it is drawn. */
function focusComposerWhenDrawn(): void {
  requestAnimationFrame(() => requestAnimationFrame(() => focusComposer()));
}

export function useWindowShortcuts(app: App): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const target = e.target instanceof Element ? e.target : null;
      const action = windowShortcut(e, target?.closest(".xterm") ? "terminal" : "page");
      if (!action || document.querySelector("[aria-modal='true']")) return;
      e.preventDefault();
      if (action === "focusComposer") {
        focusComposer();
        return;
      }
      if (action === "nextTab" || action === "previousTab") stepTab(app, action === "nextTab" ? 1 : -1);
      else if (action === "newConversation") newConversationHere(app);
      else {
        const shown = app.store.activeId.peek();
        if (!shown) return;
        void closeTabGuarded(app, shown).then((closed) => closed && focusComposerWhenDrawn());
        return;
      }
      focusComposerWhenDrawn();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [app]);
}
