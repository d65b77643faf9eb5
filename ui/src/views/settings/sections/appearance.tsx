// Aparência: colour scheme, zoom, conversation width, reasoning view, the
// transparent window (from the next start) and the effects.

import type { JSX } from "preact";
import { IconButton } from "../../../design/components";
import { ZoomInIcon, ZoomOutIcon } from "../../../design/icons";
import { ZOOM_STEPS, type Prefs } from "../../../state/prefs";
import { useApp } from "../../app-context";
import { useSettings } from "../use-settings";
import { appearanceOf } from "../../../settings/prefs-edits";
import { SETTINGS_TEXTS as T } from "../../../settings/texts";
import { Choice, options, Setting, Switch } from "./controls";

export function AppearanceSection(): JSX.Element {
  const app = useApp();
  const s = useSettings();
  const a = appearanceOf(app.store.prefs.value);
  const edit = s.prefs;
  return (
    <div class="settings-fields">
      <Setting label={T.scheme} name="scheme">
        <Choice name="scheme" value={a.scheme} options={options(T.schemes) as [Prefs["scheme"], string][]} onChange={(v) => edit.setScheme(v)} />
      </Setting>
      <Setting label={T.zoom} name="zoom">
        <div class="zoom-control">
          <IconButton icon={ZoomOutIcon} label={T.zoomOut} disabled={a.zoom <= ZOOM_STEPS[0]!} data={{ action: "zoom-out" }} onClick={() => edit.zoom(-1)} />
          <button type="button" class="btn btn-sm btn-ghost zoom-value" data-action="zoom-reset" title={T.zoomReset} onClick={() => edit.resetZoom()}>
            {T.percent(a.zoom)}
          </button>
          <IconButton icon={ZoomInIcon} label={T.zoomIn} disabled={a.zoom >= ZOOM_STEPS[ZOOM_STEPS.length - 1]!} data={{ action: "zoom-in" }} onClick={() => edit.zoom(1)} />
        </div>
      </Setting>
      <Setting label={T.chatWidth} name="chatWidth">
        <Choice name="chatWidth" value={a.chatWidth} options={T.chatWidths} onChange={(v) => edit.setChatWidth(v)} />
      </Setting>
      <Setting label={T.thinkingView} name="thinkingView">
        <Choice name="thinkingView" value={a.thinkingView} options={options(T.thinkingViews) as [NonNullable<Prefs["thinkingView"]>, string][]} onChange={(v) => edit.setThinkingView(v)} />
      </Setting>
      <Switch name="transparent" label={T.transparent} checked={a.transparent} onChange={(on) => edit.setTransparent(on)} />
      <p class="setting-note muted">{T.transparentNote}</p>
      <h4 class="settings-subhead">{T.effects}</h4>
      <Switch name="sound" label={T.sound} checked={a.fx.sound} onChange={(on) => edit.setFx({ sound: on })} />
      <Setting label={T.volume} name="volume">
        <input type="range" class="volume" min={0} max={1} step={0.05} value={a.fx.volume} disabled={!a.fx.sound} onInput={(e) => edit.setVolume((e.currentTarget as HTMLInputElement).value)} />
        <span class="muted setting-value">{T.percent(a.fx.volume)}</span>
      </Setting>
      <Switch name="visual" label={T.visual} checked={a.fx.visual} onChange={(on) => edit.setFx({ visual: on })} />
      <Setting label={T.reduceMotion} name="reduceMotion">
        <Choice name="reduceMotion" value={a.fx.reduceMotion} options={options(T.reduceMotions) as [Prefs["fx"]["reduceMotion"], string][]} onChange={(v) => edit.setFx({ reduceMotion: v })} />
      </Setting>
    </div>
  );
}
