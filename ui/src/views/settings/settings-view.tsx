// The settings window: a panel over the main view with the section list on
// the left and the chosen section on the right. Esc or the close button
// leave it; nothing needs saving, every change is kept as it is made.

import type { JSX } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { IconButton } from "../../design/components";
import { useFocusTrap } from "../../design/focus-trap";
import { CloseIcon } from "../../design/icons";
import { SETTINGS_TEXTS as T } from "../../settings/texts";
import { SETTINGS_SECTIONS } from "./sections";
import { useSettings } from "./use-settings";
import "./settings.css";

export function SettingsView(): JSX.Element {
  const settings = useSettings();
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      e.stopPropagation();
      settings.hide();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [settings]);
  // The keyboard stays in the window; it goes back where it was (the composer, mostly) when it closes.
  useFocusTrap(panel);
  const current = SETTINGS_SECTIONS.find((s) => s.id === settings.section.value) ?? SETTINGS_SECTIONS[0]!;
  const Section = current.component;
  return (
    <div class="settings-scrim" onMouseDown={(e) => e.target === e.currentTarget && settings.hide()}>
      <div class="settings" role="dialog" aria-modal="true" aria-label={T.title} tabIndex={-1} ref={panel}>
        <header class="settings-head">
          <h2 class="dialog-title">{T.title}</h2>
          <IconButton icon={CloseIcon} label={T.close} data={{ action: "close-settings" }} onClick={() => settings.hide()} />
        </header>
        <div class="settings-body">
          <nav class="settings-nav" aria-label={T.title}>
            {SETTINGS_SECTIONS.map((s) => (
              <button
                key={s.id}
                type="button"
                class={`list-row settings-nav-item${s.id === current.id ? " selected" : ""}`}
                aria-current={s.id === current.id ? "page" : undefined}
                data-section={s.id}
                onClick={() => (settings.section.value = s.id)}
              >
                {s.title}
              </button>
            ))}
          </nav>
          {/* Focusable so the keyboard can scroll a page that holds no control (tools none of which can be installed). */}
          <section class="settings-page" data-section-page={current.id} aria-label={current.title} tabIndex={0}>
            <h3 class="settings-page-title">{current.title}</h3>
            <Section key={current.id} />
          </section>
        </div>
      </div>
    </div>
  );
}
