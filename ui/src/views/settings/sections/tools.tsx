// Ferramentas: the four offered tools, what each is, its licence and
// version, a warning for third-party code, and install or remove, one at a
// time. A tool installed now asks for a restart before every engine uses it.

import type { JSX } from "preact";
import { useEffect } from "preact/hooks";
import { Badge } from "../../../design/components";
import { DoneIcon, WarningIcon } from "../../../design/icons";
import type { ToolRow } from "../../../platform/commands";
import { useSettings } from "../use-settings";
import type { ToolAction } from "../../../settings/tools";
import { SETTINGS_TEXTS as T } from "../../../settings/texts";
import { ErrorLine } from "./controls";

function ToolCard(props: { row: ToolRow; offered: boolean; working: ToolAction | undefined; othersBusy: boolean; error: string | undefined; onRun: (a: ToolAction) => void }) {
  const { row, working, offered } = props;
  const action: ToolAction = row.installed ? "uninstall" : "install";
  return (
    <article class="card tool-card" data-tool={row.id} data-installed={row.installed ? "true" : "false"}>
      <div class="card-title">
        <span class="tool-name">{row.name}</span>
        {row.installed && (
          <Badge tone="success" icon={DoneIcon}>
            {T.toolInstalled}
          </Badge>
        )}
        {row.thirdParty && (
          <Badge tone="warning" icon={WarningIcon}>
            {T.toolThirdParty}
          </Badge>
        )}
      </div>
      <p class="tool-purpose">{row.purpose}</p>
      <p class="list-row-meta tool-meta">
        {T.toolLicense(row.license)}
        {row.version ? ` · ${T.toolVersion(row.version)}` : ""}
      </p>
      {row.detail && <p class={`tool-detail${row.thirdParty ? " tool-warning" : " muted"}`}>{row.detail}</p>}
      {row.needsRestart && (
        <p class="tool-restart" role="status">
          {T.toolRestart(row.name)}
        </p>
      )}
      {/* A tool this build cannot install says why and offers no install. */}
      {!offered && <p class="tool-unavailable muted">{row.unavailable}</p>}
      <ErrorLine text={props.error} />
      {offered && (
        <div class="card-actions">
          <button
            type="button"
            class={`btn btn-sm${row.installed ? "" : " btn-primary"}`}
            data-action={`tool-${action}`}
            disabled={working !== undefined || props.othersBusy}
            title={props.othersBusy ? T.toolBusy : undefined}
            onClick={() => props.onRun(action)}
          >
            {working !== undefined ? T.toolWorking : row.installed ? T.toolRemove : T.toolInstall}
          </button>
        </div>
      )}
    </article>
  );
}

export function ToolsSection(): JSX.Element {
  const s = useSettings();
  const tools = s.tools;
  useEffect(() => void tools.load(), [tools]);
  const rows = tools.rows.value;
  const busy = tools.busy.value;
  const errors = tools.errors.value;
  return (
    <div class="settings-list tool-list" data-list="tools" aria-busy={rows === undefined}>
      <p class="setting-note muted">{T.toolsNote}</p>
      <ErrorLine text={tools.loadError.value} />
      {rows === undefined ? (
        <p class="muted">{T.loading}</p>
      ) : (
        rows.map((row) => (
          <ToolCard
            key={row.id}
            row={row}
            offered={row.installed || tools.canInstall(row)}
            working={busy?.id === row.id ? busy.action : undefined}
            othersBusy={busy !== undefined && busy.id !== row.id}
            error={errors[row.id]}
            onRun={(a) => void tools.run(row.id, a)}
          />
        ))
      )}
    </div>
  );
}
