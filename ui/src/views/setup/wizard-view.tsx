// The first-run wizard, shown instead of the main view while setup is not
// done and the terminal copy was found: what was found, three lists to choose
// from, the import with each failure's text, and the end of setup.

import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { Badge, EmptyState } from "../../design/components";
import { ConversationIcon, ErrorIcon, FileIcon, InfoIcon, RunningIcon, ToolIcon } from "../../design/icons";
import type { SetupStatus } from "../../platform/commands";
import { formatSize, mark, ROWS_MARK, SETUP_TEXTS as T, type ListKind, type ScanChat, type ScanItem, type ScanMcp, type SetupWizard } from "../../setup";
import { relativeTime } from "../format";
import { TitleBar } from "../chrome/title-bar";
import { WindowedList } from "./windowed-list";
import "./setup.css";

export function SetupWizardView({ wizard, status }: { wizard: SetupWizard; status: SetupStatus }) {
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    if (wizard.scan.peek() === undefined) void wizard.load();
  }, [wizard]);
  const step = wizard.step.value;
  return (
    <div class="window">
      <TitleBar />
      <div class="wizard" data-step={step}>
        <div class="wizard-column">
          <header class="wizard-head">
            <h1 class="wizard-title">{T.title}</h1>
            <Found status={status} />
          </header>
          {step === "scanning" ? (
            <div class="wizard-wait" role="status">
              <RunningIcon class="icon-md" aria-hidden />
              {T.scanning}
            </div>
          ) : step === "result" || (step === "finishing" && wizard.outcome.value) ? (
            <Result wizard={wizard} />
          ) : (
            <Choose wizard={wizard} />
          )}
        </div>
      </div>
    </div>
  );
}

function Found({ status }: { status: SetupStatus }) {
  const w = status.windows;
  return (
    <div class="card wizard-found" data-found={w.found}>
      <p class="wizard-found-title">
        <InfoIcon class="icon-sm" aria-hidden />
        {T.found}
      </p>
      <dl class="wizard-facts">
        <dt>{T.folder}</dt>
        <dd class="mono">{w.root}</dd>
        <dt>{T.program}</dt>
        <dd class="mono">{w.binary ? `${w.binary}${w.version ? ` · ${w.version}` : ""}` : <span class="muted">{T.programUnknown}</span>}</dd>
      </dl>
    </div>
  );
}

function Choose({ wizard }: { wizard: SetupWizard }) {
  const scan = wizard.scan.value;
  const busy = wizard.step.value !== "choose";
  const chosen = wizard.chosenCount.value;
  const now = Date.now();
  return (
    <>
      <p class="wizard-intro muted">{T.intro}</p>
      {wizard.scanError.value && (
        <div class="wizard-error" role="alert">
          <ErrorIcon class="icon-sm" aria-hidden />
          <span>{T.scanFailed(wizard.scanError.value)}</span>
          <button type="button" class="btn btn-sm" data-action="rescan" onClick={() => void wizard.load()}>
            {T.retry}
          </button>
        </div>
      )}
      <div class="wizard-lists">
        <ListCard wizard={wizard} kind="chats" title={T.chats} items={scan?.chats ?? []} itemKey={(c) => c.path} row={(c) => <ChatRow chat={c} now={now} />} />
        <ListCard wizard={wizard} kind="mcps" title={T.mcps} items={scan?.mcps ?? []} itemKey={(m) => m.name} row={(m) => <McpRow mcp={m} />} />
        <ListCard wizard={wizard} kind="files" title={T.files} items={scan?.files ?? []} itemKey={(f) => f.id} row={(f) => <ItemRow item={f} />} />
      </div>
      {wizard.importError.value && (
        <p class="wizard-error" role="alert">
          <ErrorIcon class="icon-sm" aria-hidden />
          {wizard.importError.value}
        </p>
      )}
      <footer class="wizard-actions">
        <button type="button" class="btn" data-action="skip" disabled={busy} onClick={() => void wizard.skip()}>
          {T.skip}
        </button>
        <button type="button" class="btn btn-primary" data-action="import" disabled={busy || chosen === 0} onClick={() => void wizard.importChosen()}>
          {wizard.step.value === "importing" ? T.importing : T.importButton(chosen)}
        </button>
      </footer>
    </>
  );
}

function ListCard<E>(props: { wizard: SetupWizard; kind: ListKind; title: string; items: readonly E[]; itemKey: (e: E) => string; row: (e: E) => ComponentChildren }) {
  const { wizard, kind, items } = props;
  const state = wizard.listState(kind);
  const selected = wizard.selected[kind].value;
  const all = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (all.current) all.current.indeterminate = state === "some";
  }, [state]);
  const disabled = wizard.step.value !== "choose";
  const hasRows = items.length > 0;
  useEffect(() => {
    // The first frame that shows the conversations.
    if (kind === "chats" && hasRows) requestAnimationFrame(() => mark(ROWS_MARK));
  }, [kind, hasRows]);
  return (
    <section class="card wizard-list" data-list={kind}>
      <div class="wizard-list-head">
        <h2 class="card-title">
          {props.title} <span class="muted">({items.length})</span>
        </h2>
        {items.length > 0 && (
          <label class="wizard-check wizard-all">
            <input ref={all} type="checkbox" data-action="select-all" checked={state === "all"} disabled={disabled} onChange={(e) => wizard.setAll(kind, (e.target as HTMLInputElement).checked)} />
            {T.selectAll}
          </label>
        )}
      </div>
      {items.length === 0 ? (
        <p class="wizard-list-empty muted">{T.emptyList}</p>
      ) : (
        <>
          <WindowedList
            items={items}
            itemKey={props.itemKey}
            label={props.title}
            maxRows={kind === "chats" ? 7 : 5}
            row={(e) => {
              const key = props.itemKey(e);
              return (
                <label class={`list-row wizard-row${selected.has(key) ? " selected" : ""}`} data-key={key}>
                  <input type="checkbox" checked={selected.has(key)} disabled={disabled} onChange={() => wizard.toggle(kind, key)} />
                  {props.row(e)}
                </label>
              );
            }}
          />
          <p class="wizard-list-foot muted">{T.selected(selected.size, items.length, kind === "mcps" ? undefined : formatSize(wizard.chosenSize(kind)))}</p>
        </>
      )}
    </section>
  );
}

function ChatRow({ chat, now }: { chat: ScanChat; now: number }) {
  return (
    <>
      <ConversationIcon class="icon-sm muted" aria-hidden />
      <span class="list-row-main">
        <span class="list-row-title">{chat.title || T.untitled}</span>
        <span class="list-row-meta">
          {chat.cwd} · {relativeTime(chat.updatedAt, now)} · {formatSize(chat.sizeBytes)}
          {chat.subagents > 0 ? ` · ${T.subagents(chat.subagents)}` : ""}
        </span>
      </span>
      {chat.imported && <Badge tone="success">{T.imported}</Badge>}
    </>
  );
}

function McpRow({ mcp }: { mcp: ScanMcp }) {
  return (
    <>
      <ToolIcon class="icon-sm muted" aria-hidden />
      <span class="list-row-main">
        <span class="list-row-title">{mcp.name}</span>
        <span class="list-row-meta mono">
          {mcp.transport} · {mcp.target}
        </span>
      </span>
      {mcp.disabled && <Badge tone="warning">{T.disabled}</Badge>}
      {mcp.exists && <Badge tone="success">{T.exists}</Badge>}
    </>
  );
}

function ItemRow({ item }: { item: ScanItem }) {
  return (
    <>
      <FileIcon class="icon-sm muted" aria-hidden />
      <span class="list-row-main">
        <span class="list-row-title">{item.label}</span>
        <span class="list-row-meta">
          {T.kinds[item.kind] ?? item.kind}
          {item.detail ? ` · ${item.detail}` : ""} · {formatSize(item.sizeBytes)}
        </span>
      </span>
      {item.exists && <Badge tone="success">{T.exists}</Badge>}
    </>
  );
}

function Result({ wizard }: { wizard: SetupWizard }) {
  const outcome = wizard.outcome.value;
  const finishing = wizard.step.value === "finishing";
  if (!outcome) return null;
  return (
    <section class="wizard-result">
      <div class="card">
        <h2 class="card-title">{T.resultTitle}</h2>
        <p class="wizard-summary" data-summary>
          {wizard.summary.value}
        </p>
      </div>
      {outcome.failed.length > 0 && (
        <div class="card wizard-failures">
          <h2 class="card-title">{T.failuresTitle}</h2>
          <ul>
            {outcome.failed.map((f, i) => (
              <li key={`${f.id}-${i}`} class="wizard-failure" data-kind={f.kind} data-id={f.id}>
                <ErrorIcon class="icon-sm" aria-hidden />
                <span class="list-row-main">
                  <span class="list-row-title">{f.label}</span>
                  <span class="wizard-failure-text">{f.error}</span>
                </span>
              </li>
            ))}
          </ul>
        </div>
      )}
      {outcome.failed.length === 0 && outcome.done.chats + outcome.done.mcps + outcome.done.files === 0 && <EmptyState icon={InfoIcon} title={T.nothingChosen} />}
      <footer class="wizard-actions">
        <button type="button" class="btn btn-primary" data-action="finish" disabled={finishing} onClick={() => void wizard.finish()}>
          {finishing ? T.finishing : T.finish}
        </button>
      </footer>
    </section>
  );
}
