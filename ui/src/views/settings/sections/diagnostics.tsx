// Diagnóstico: the log level, the log folder, the interface's recent events
// as they come, an engine's log, and a report for a bug.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { CopyIcon } from "../../../design/icons";
import { prefValue, type Prefs } from "../../../state/prefs";
import { useApp } from "../../app-context";
import { useSettings } from "../use-settings";
import { SETTINGS_TEXTS as T } from "../../../settings/texts";
import { Choice, ErrorLine, options, Setting } from "./controls";

function time(t: number): string {
  return new Date(t).toLocaleTimeString("pt-BR", { hour12: false });
}

export function DiagnosticsSection(): JSX.Element {
  const app = useApp();
  const s = useSettings();
  const d = s.diagnostics;
  useEffect(() => {
    d.start();
    return () => d.stop();
  }, [d]);
  const engines = s.engineList();
  const [pid, setPid] = useState<number | undefined>(undefined);
  const chosen = engines.find((e) => e.pid === pid)?.pid ?? engines[0]?.pid;
  const level = prefValue.logLevel(app.store.prefs.value);
  const records = d.records.value;
  return (
    <div class="settings-fields">
      <Setting label={T.logLevel} name="logLevel">
        <Choice name="logLevel" value={level} options={options(T.logLevels) as [NonNullable<Prefs["logLevel"]>, string][]} onChange={(v) => s.prefs.setLogLevel(v)} />
      </Setting>
      <Setting label={T.logsDir} name="logsDir">
        <code class="logs-dir">{d.logsDir.value ?? "…"}</code>
      </Setting>
      <div class="card-actions">
        <button type="button" class="btn btn-sm" data-action="copy-report" disabled={d.busy.value} onClick={() => void d.copyReport()}>
          <CopyIcon class="icon-sm" aria-hidden />
          {T.copyReport}
        </button>
        {d.notice.value && (
          <span class="settings-notice" role="status">
            {d.notice.value}
          </span>
        )}
      </div>
      <ErrorLine text={d.error.value} />
      <h4 class="settings-subhead">{T.recentEvents}</h4>
      <div class="log-events" data-list="log-events" role="log" tabIndex={0} aria-label={T.recentEvents}>
        {records.length === 0 ? (
          <p class="muted">{T.noEvents}</p>
        ) : (
          [...records].reverse().map((r, i) => (
            <div key={`${r.t}-${i}`} class={`log-event log-${r.level}`}>
              <span class="mono muted">{time(r.t)}</span> <span class="mono">{r.level}</span> <span class="mono">{r.area}</span> {r.message}
              {r.fields && Object.keys(r.fields).length > 0 && <span class="mono muted"> {JSON.stringify(r.fields)}</span>}
            </div>
          ))
        )}
      </div>
      <h4 class="settings-subhead">{T.engineLog}</h4>
      {engines.length === 0 ? (
        <p class="muted">{T.noEngines}</p>
      ) : (
        <div class="card-actions">
          <select class="select select-sm" aria-label={T.engineOf} value={String(chosen)} onChange={(e) => setPid(Number((e.currentTarget as HTMLSelectElement).value))}>
            {engines.map((e) => (
              <option key={e.pid} value={String(e.pid)}>
                {e.label} ({e.pid})
              </option>
            ))}
          </select>
          <button type="button" class="btn btn-sm" data-action="read-engine-log" disabled={chosen === undefined} onClick={() => chosen !== undefined && void d.readEngineLog(chosen)}>
            {T.readEngineLog}
          </button>
        </div>
      )}
      {d.engineLog.value !== undefined && <pre class="engine-log">{d.engineLog.value}</pre>}
    </div>
  );
}
