// The window's own title bar: dragging, double-click to maximize, and the
// three window buttons.

import { windowCommand, type WindowCommand } from "../../platform/window";
import { VIEW_TEXTS as T } from "../texts";

function send(command: WindowCommand): void {
  windowCommand(command).catch(() => {});
}

export function TitleBar() {
  const onDown = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
    if (e.detail === 2) send("toggle_maximize");
    else send("start_dragging");
  };
  return (
    <header class="titlebar" onMouseDown={onDown}>
      <span class="titlebar-name">{T.appName}</span>
      <div class="titlebar-controls">
        <button type="button" class="wc" title={T.minimize} aria-label={T.minimize} onClick={() => send("minimize")}>
          <svg viewBox="0 0 10 10"><path d="M1 5h8" /></svg>
        </button>
        <button type="button" class="wc" title={T.maximize} aria-label={T.maximize} onClick={() => send("toggle_maximize")}>
          <svg viewBox="0 0 10 10"><rect x="1.5" y="1.5" width="7" height="7" /></svg>
        </button>
        <button type="button" class="wc wc-close" title={T.close} aria-label={T.close} onClick={() => send("close")}>
          <svg viewBox="0 0 10 10"><path d="M1.5 1.5l7 7M8.5 1.5l-7 7" /></svg>
        </button>
      </div>
    </header>
  );
}
