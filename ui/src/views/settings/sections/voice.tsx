// The settings section "Voz": the speech catalogue of the control engine by
// kind, each model's download with its progress by phase, selection, removal
// and, for reading aloud, a preview in the chosen voice.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { Badge } from "../../../design/components";
import { CheckIcon, DictationIcon, RefreshIcon } from "../../../design/icons";
import type { SpeechKind } from "../../../rpc/messages";
import { formatSize } from "../../../setup/records";
import { useApp } from "../../app-context";
import { describeProgress, progressKey, type Speech, type SpeechModel } from "../../../settings/voice/speech";
import { VOICE_SECTION_TEXTS as T } from "../../../settings/voice/texts";
import "./voice.css";

export function VoiceSection(): JSX.Element {
  const speech = useApp().speech;
  const catalogue = speech.catalogue.value;
  // Read once when the section opens; after the engine ends, "Recarregar" asks a new one.
  useEffect(() => {
    if (!speech.catalogue.peek()) void speech.load();
  }, [speech]);
  return (
    <section class="settings-section voice-settings" data-section="voice">
      <header class="voice-head">
        <h2 class="settings-title">{T.title}</h2>
        <button type="button" class="btn btn-sm" data-action="reload" disabled={speech.loading.value} onClick={() => void speech.load()}>
          <RefreshIcon class="icon-sm" aria-hidden />
          {T.reload}
        </button>
      </header>
      <p class="muted voice-intro">{T.intro}</p>
      {speech.error.value && (
        <p class="error" role="alert">
          {speech.error.value}
        </p>
      )}
      {!catalogue && speech.loading.value && <p class="muted">{T.loading}</p>}
      {catalogue &&
        (["stt", "tts"] as const).map((kind) => (
          <div key={kind} class="card voice-kind" data-kind={kind}>
            <h3 class="card-title">
              <DictationIcon class="icon-sm" aria-hidden />
              {T[kind]}
            </h3>
            {catalogue[kind].length === 0 && <p class="muted">{T.empty}</p>}
            {catalogue[kind].map((m) => (
              <ModelRow key={m.id} speech={speech} kind={kind} model={m} selected={catalogue.selected[kind] === m.id} voice={catalogue.selected.voice} />
            ))}
          </div>
        ))}
    </section>
  );
}

function ModelRow({ speech, kind, model, selected, voice }: { speech: Speech; kind: SpeechKind; model: SpeechModel; selected: boolean; voice: string | undefined }) {
  const key = progressKey(kind, model.id);
  const progress = speech.progress.value[key];
  const busy = speech.busy.value === key;
  const failure = speech.actionError.value?.key === key ? speech.actionError.value.text : undefined;
  const [chosenVoice, setVoice] = useState(selected && voice ? voice : (model.voices[0]?.id ?? ""));
  const downloading = model.state === "downloading" || progress?.state === "downloading";
  const shown = progress ? describeProgress(progress, formatSize) : undefined;
  const lang = model.voices.find((v) => v.id === chosenVoice)?.lang ?? model.languages[0];
  return (
    <div class={`voice-model${selected ? " selected" : ""}`} data-model={model.id} data-state={downloading ? "downloading" : model.state}>
      <div class="voice-model-head">
        <span class="voice-model-name">{model.name}</span>
        {model.languages.length > 0 && <span class="muted voice-langs">{model.languages.join(", ")}</span>}
        {model.badges.map((b) => (
          <Badge key={b}>{b}</Badge>
        ))}
        {model.sizeBytes !== undefined && <span class="muted voice-size">{formatSize(model.sizeBytes)}</span>}
        {selected && (
          <Badge tone="accent" icon={CheckIcon}>
            {T.selected}
          </Badge>
        )}
        {model.state === "ready" && !selected && <Badge tone="success">{T.installed}</Badge>}
        <span class="voice-spacer" />
        {kind === "tts" && model.voices.length > 0 && (
          <select class="select select-sm" aria-label={T.voice} value={chosenVoice} onChange={(e) => setVoice((e.target as HTMLSelectElement).value)}>
            {model.voices.map((v) => (
              <option key={v.id} value={v.id}>
                {v.label}
              </option>
            ))}
          </select>
        )}
        {downloading ? (
          <button type="button" class="btn btn-sm" data-action="cancel" disabled={busy} onClick={() => void speech.cancel(kind, model.id)}>
            {T.cancel}
          </button>
        ) : model.state === "ready" ? (
          <>
            {kind === "tts" && (
              <button type="button" class="btn btn-sm btn-ghost" data-action="preview" disabled={busy} onClick={() => void speech.preview(model.id, chosenVoice || undefined, lang)}>
                {T.preview}
              </button>
            )}
            {(!selected || (kind === "tts" && chosenVoice !== (voice ?? ""))) && (
              <button
                type="button"
                class="btn btn-sm btn-primary"
                data-action="select"
                disabled={busy}
                onClick={() => void speech.select(kind, model.id, kind === "tts" ? chosenVoice || undefined : undefined)}
              >
                {T.select}
              </button>
            )}
            <button type="button" class="btn btn-sm" data-action="remove" disabled={busy} onClick={() => void speech.remove(kind, model.id)}>
              {T.remove}
            </button>
          </>
        ) : (
          <button type="button" class="btn btn-sm" data-action="download" disabled={busy} onClick={() => void speech.download(kind, model.id)}>
            {T.download}
          </button>
        )}
      </div>
      {shown && progress?.state === "downloading" && (
        <div
          class="voice-progress"
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={shown.share === undefined ? undefined : Math.round(shown.share * 100)}
          aria-label={shown.phase}
        >
          <div class="voice-progress-text">
            <span>{shown.phase}</span>
            <span class="muted">{shown.bytes}</span>
          </div>
          <div class="voice-progress-track">
            <div class={`voice-progress-bar${shown.share === undefined ? " unknown" : ""}`} style={{ width: `${Math.round((shown.share ?? 1) * 100)}%` }} />
          </div>
        </div>
      )}
      {progress?.state === "error" && (
        <p class="error" role="alert">
          {T.failed(progress.error ?? "?")}
        </p>
      )}
      {failure && (
        <p class="error" role="alert">
          {failure}
        </p>
      )}
    </div>
  );
}
