// The terminal pane under the conversation: the tab's entries (owner, status,
// exit code) beside the shown entry's terminal.

import { lazy, Suspense } from "preact/compat";
import { useEffect, useRef } from "preact/hooks";
import { Badge, EmptyState, IconButton, type Tone } from "../../design/components";
import { CloseIcon, NewTerminalIcon, StoppedIcon, TerminalIcon } from "../../design/icons";
import type { App } from "../../app/app";
import { useApp } from "../app-context";
import { PaneToggle } from "../pane-toggle";
import type { ConversationTab } from "../../state/tab";
import { isNewShellKey, listKeyAction, MAIN_OWNER, stepEntry, type TerminalEntry } from "../../terminals";
import { TERMINAL_TEXTS as T } from "../../terminals/texts";
import "./terminals.css";

// The terminal library loads the first time a terminal is shown.
const TerminalView = lazy(() => import("./terminal-view").then((m) => ({ default: m.TerminalView })));

const TONE: Record<TerminalEntry["status"], Tone> = { running: "accent", done: "success", failed: "danger", killed: "warning" };

/** Who an entry belongs to: the user's own shell, the agent's command or job, or a sub-agent. */
function ownerText(tab: ConversationTab, e: TerminalEntry): string {
  if (e.source === "pty") return T.openedByUser;
  if (e.ownerId === MAIN_OWNER) return e.source === "job" ? T.agentJob : T.agentCall;
  const rec = tab.subagents[e.ownerId];
  return T.owner((typeof rec?.label === "string" && rec.label) || rec?.agent || e.ownerId);
}

/** The window-wide chord that opens a shell in the shown tab's folder. */
declare global {
  interface Window {
    /** Under automation (tests, benchmarks): the terminal entries, to read their output. */
    __kestrunTerminals?: App["terminals"];
  }
}

export function TerminalsToggle() {
  const app = useApp();
  useEffect(() => {
    if (typeof navigator !== "undefined" && navigator.webdriver) window.__kestrunTerminals = app.terminals;
    const onKey = (e: KeyboardEvent) => {
      // A terminal or the list that took the chord has opened the shell already.
      if (!isNewShellKey(e) || e.defaultPrevented) return;
      const tab = app.store.activeTab.peek()?.state.peek();
      if (!tab) return;
      e.preventDefault();
      app.terminalsPane.newShell(app.terminals, tab);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [app]);
  return <PaneToggle pane="terminals" icon={TerminalIcon} label={T.togglePane} open={app.terminalsPane.open.value} onToggle={() => (app.terminalsPane.open.value = !app.terminalsPane.open.peek())} />;
}

export function TerminalsPane() {
  const app = useApp();
  const model = app.store.activeTab.value;
  const list = useRef<HTMLUListElement>(null);
  const focusTerminal = useRef<(() => void) | null>(null);
  const pane = app.terminalsPane;
  if (!pane.open.value || !model) return null;
  const tab = model.state.value;
  const entries = app.terminals.entries(tab.id).value;
  const shown = pane.shownEntry(tab.id, entries);
  const focusList = () => list.current?.querySelector<HTMLElement>(".terminals-row-main[aria-current='true']")?.focus();
  const onListKey = (e: KeyboardEvent) => {
    const action = listKeyAction(e);
    // The list's keys are the rows' own; a stop or close button keeps Enter and Delete.
    if (!action || (action !== "newShell" && !(e.target as Element | null)?.closest?.(".terminals-row-main"))) return;
    e.preventDefault();
    e.stopPropagation();
    if (action === "newShell") pane.newShell(app.terminals, tab);
    else if (action === "focusTerminal") focusTerminal.current?.();
    else if (action === "close" && shown) app.terminals.close(shown.id);
    else {
      const next = stepEntry(entries, shown?.id, action === "next" ? 1 : -1);
      if (next) {
        pane.select(tab.id, next.id);
        requestAnimationFrame(focusList);
      }
    }
  };
  return (
    <section class="terminals-pane" aria-label={T.pane}>
      <div class="terminals-side">
        <header class="terminals-head">
          <span class="terminals-title">{T.pane}</span>
          <IconButton icon={NewTerminalIcon} label={T.newShell} data={{ action: "new-shell" }} onClick={() => pane.newShell(app.terminals, tab)} />
        </header>
        <ul class="terminals-list" aria-label={T.list} ref={list} onKeyDown={onListKey}>
          {entries.map((e) => (
            <li
              key={e.id}
              class={`list-row terminals-row${e.id === shown?.id ? " active" : ""}`}
              data-shown={e.id === shown?.id ? "" : undefined}
              data-entry={e.id}
              data-status={e.status}
              onClick={() => pane.select(tab.id, e.id)}
            >
              {/* The row's own button: the arrows move between rows, Enter goes into the terminal. */}
              <button type="button" class="list-row-main terminals-row-main" aria-current={e.id === shown?.id ? "true" : undefined} tabIndex={e.id === shown?.id ? 0 : -1}>
                <span class="list-row-title mono" title={e.command && e.command !== e.title ? `${e.title}\n${e.command}` : e.title}>
                  {e.title}
                </span>
                <span class="list-row-meta terminals-row-meta">
                  <Badge tone={e.refused ? "neutral" : TONE[e.status]}>{e.refused ? T.refused : T.status[e.status]}</Badge>
                  <span>
                    {ownerText(tab, e)}
                    {e.exitCode !== undefined && ` · ${T.exitCode(e.exitCode)}`}
                  </span>
                </span>
              </button>
              {e.status === "running" && e.source !== "call" && (
                <IconButton icon={StoppedIcon} label={T.stopNamed(e.title)} data={{ action: "stop-terminal" }} onClick={() => void app.terminals.stop(e.id)} />
              )}
              <IconButton icon={CloseIcon} label={T.closeNamed(e.title)} data={{ action: "close-terminal" }} onClick={() => app.terminals.close(e.id)} />
            </li>
          ))}
        </ul>
      </div>
      <div class="terminals-main">
        {shown ? (
          <Suspense fallback={null}>
            <TerminalView
              key={shown.id}
              terminals={app.terminals}
              entry={shown}
              focusRef={focusTerminal}
              onKey={(action) => {
                if (action === "focusList") focusList();
                else if (action === "newShell") pane.newShell(app.terminals, tab);
              }}
            />
          </Suspense>
        ) : (
          <EmptyState icon={TerminalIcon} title={T.empty}>
            {T.emptyHint}
          </EmptyState>
        )}
      </div>
    </section>
  );
}
