// The window's own title bar: dragging, double-click to maximize, the
// settings button and the three window buttons.

import { IconButton } from "../../design/components";
import { CloseIcon, MaximizeIcon, MinimizeIcon, SettingsIcon } from "../../design/icons";
import { SETTINGS_TEXTS } from "../../settings/texts";
import { windowCommand, type WindowCommand } from "../../platform/window";
import { confirmClose } from "../../state/close-guard";
import { VIEW_TEXTS as T } from "../texts";
import "./title-bar.css";

function send(command: WindowCommand): void {
  windowCommand(command).catch(() => {});
}

export function TitleBar({ onSettings }: { onSettings?: () => void }) {
  const onDown = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
    if (e.detail === 2) send("toggle_maximize");
    else send("start_dragging");
  };
  return (
    <header class="titlebar" onMouseDown={onDown}>
      <span class="titlebar-name">{T.appName}</span>
      {onSettings && <IconButton icon={SettingsIcon} label={`${SETTINGS_TEXTS.open} (${SETTINGS_TEXTS.shortcut})`} class="titlebar-settings" data={{ action: "open-settings" }} onClick={onSettings} />}
      <div class="titlebar-controls">
        <button type="button" class="wc" title={T.minimize} aria-label={T.minimize} onClick={() => send("minimize")}>
          <MinimizeIcon class="icon-sm" aria-hidden />
        </button>
        <button type="button" class="wc" title={T.maximize} aria-label={T.maximize} onClick={() => send("toggle_maximize")}>
          <MaximizeIcon class="icon-sm" aria-hidden strokeWidth={1.75} />
        </button>
        <button type="button" class="wc wc-close" title={T.close} aria-label={T.close} onClick={() => void confirmClose().then((close) => close && send("close"))}>
          <CloseIcon class="icon-sm" aria-hidden />
        </button>
      </div>
    </header>
  );
}
