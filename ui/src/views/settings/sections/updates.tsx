// Atualizações: what the update service last said, the actions the phase
// allows, and (where the copy can update itself) whether updates download by
// themselves.

import type { JSX } from "preact";
import { prefValue } from "../../../state/prefs";
import { useApp } from "../../app-context";
import { useSettings } from "../use-settings";
import { updateActions, updateStatus, type UpdateAction } from "../../../settings/updates";
import { SETTINGS_TEXTS as T } from "../../../settings/texts";
import { ErrorLine, Switch } from "./controls";

const LABELS: Record<UpdateAction, string> = { check: T.updateCheck, download: T.updateDownload, restart: T.updateRestart };

function when(ms: number): string {
  return new Date(ms).toLocaleString("pt-BR", { dateStyle: "short", timeStyle: "short" });
}

export function UpdatesSection(): JSX.Element {
  const app = useApp();
  const s = useSettings();
  const u = s.updates;
  const state = app.store.update.value;
  const status = updateStatus(state, app.store.updateAttempt.value);
  const busy = u.busy.value;
  return (
    <div class="settings-fields" data-update-phase={state?.phase ?? "unknown"}>
      <p class="update-current">{T.updateCurrent(state?.current ?? "")}</p>
      <p class={`update-status${status.quiet ? " muted" : ""}`} role="status">
        {status.line}
      </p>
      {status.progress && (
        <div class="update-progress">
          {status.fraction !== undefined && <progress max={1} value={status.fraction} />}
          <span class="muted">{status.progress}</span>
        </div>
      )}
      <ErrorLine text={status.error} />
      {status.quiet && (
        <p class="setting-note muted update-quiet" data-update="quiet">
          {status.attemptAt !== undefined && (
            <>
              {T.updateAttemptAt} <time dateTime={new Date(status.attemptAt).toISOString()}>{when(status.attemptAt)}</time>:{" "}
            </>
          )}
          {status.quiet}
        </p>
      )}
      {state && !state.installable && state.reason && <p class="setting-note update-reason">{state.reason}</p>}
      {state?.date && <p class="setting-note muted">{T.updateDate(state.date)}</p>}
      {state?.checkedAt !== undefined && <p class="setting-note muted">{T.updateCheckedAt(when(state.checkedAt))}</p>}
      {state?.notes && (
        <details class="update-notes">
          <summary>{T.updateNotes}</summary>
          <pre>{state.notes}</pre>
        </details>
      )}
      <div class="card-actions">
        {updateActions(state).map((a) => (
          <button key={a} type="button" class={`btn btn-sm${a === "check" ? "" : " btn-primary"}`} data-action={`update-${a}`} disabled={busy !== undefined} onClick={() => void u.run(a)}>
            {LABELS[a]}
          </button>
        ))}
      </div>
      <ErrorLine text={u.actionError.value} />
      {state?.installable && <Switch name="autoUpdate" label={T.autoUpdate} checked={prefValue.autoUpdate(app.store.prefs.value)} onChange={(on) => s.prefs.setAutoUpdate(on)} />}
    </div>
  );
}
