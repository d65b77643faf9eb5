// Aprovações lembradas: the grants the agent keeps, newest first; forget
// one, or all (then each running conversation is told as well).

import type { JSX } from "preact";
import { useEffect } from "preact/hooks";
import { Badge, EmptyState, IconButton } from "../../../design/components";
import { ApprovalIcon, RemoveIcon } from "../../../design/icons";
import type { ApprovalGrant } from "../../../platform/commands";
import { useSettings } from "../use-settings";
import { SETTINGS_TEXTS as T } from "../../../settings/texts";
import { ErrorLine } from "./controls";

/** The grant's date as the user reads it; the stored text when it is not a date. */
export function grantDate(approvedAt: string): string {
  const n = /^\d+$/.test(approvedAt) ? Number(approvedAt) : Date.parse(approvedAt);
  if (!Number.isFinite(n)) return approvedAt;
  // Whole seconds since the epoch are told from milliseconds by their size.
  const ms = /^\d{1,11}$/.test(approvedAt) ? n * 1000 : n;
  return new Date(ms).toLocaleString("pt-BR", { dateStyle: "short", timeStyle: "short" });
}

function GrantRow({ grant, busy, onRemove }: { grant: ApprovalGrant; busy: boolean; onRemove: () => void }) {
  return (
    <div class="list-row settings-row" data-grant={grant.key}>
      <div class="list-row-main">
        <span class="list-row-title mono" title={grant.subject}>
          {grant.subject}
        </span>
        <span class="list-row-meta">
          {grant.tool} · {grantDate(grant.approvedAt)}
        </span>
      </div>
      {grant.tier && <Badge tone="accent">{T.tiers[grant.tier] ?? grant.tier}</Badge>}
      <IconButton icon={RemoveIcon} label={T.approvalRemove} disabled={busy} data={{ action: "forget-grant" }} onClick={onRemove} />
    </div>
  );
}

export function ApprovalsSection(): JSX.Element {
  const s = useSettings();
  const a = s.approvals;
  useEffect(() => void a.load(), [a]);
  const grants = a.grants.value;
  const busy = a.busy.value !== undefined;
  return (
    <div class="settings-list" data-list="approvals" aria-busy={grants === undefined}>
      <p class="setting-note muted">{T.approvalsNote}</p>
      <ErrorLine text={a.error.value} />
      {a.notice.value && (
        <p class="settings-notice" role="status">
          {a.notice.value}
        </p>
      )}
      {grants === undefined ? (
        <p class="muted">{T.loading}</p>
      ) : grants.length === 0 ? (
        <EmptyState icon={ApprovalIcon} title={T.approvalsEmpty} />
      ) : (
        <>
          {grants.map((g) => (
            <GrantRow key={g.key} grant={g} busy={busy} onRemove={() => void a.remove(g.key)} />
          ))}
          <div class="card-actions">
            <button type="button" class="btn btn-sm btn-danger" data-action="forget-all-grants" disabled={busy} onClick={() => void a.clear()}>
              {T.approvalsClear}
            </button>
          </div>
        </>
      )}
    </div>
  );
}
