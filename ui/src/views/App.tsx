// The main window: title bar, sidebar (folders and conversations), tabs, the
// conversation pane with its rows, open questions and the composer.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Signal } from "@preact/signals";
import { memo } from "preact/compat";
import { errorText, invoke } from "../platform/bridge";
import type { App } from "../state/boot";
import type { Project } from "../state/store";
import type { ConversationTab, TabModel } from "../state/tab";
import type { AssistantRow, NoticeRow, Row, ToolRow, UserRow } from "../conversation/types";
import { askAnswer, countdownText, type DialogAnswer, type PendingQuestion } from "../rpc/dialogs";
import type { ThinkingLevel } from "../rpc/messages";
import { renderMarkdown } from "./markdown";
import { composerAction } from "./keys";
import { ESTIMATED_ROW_PX, rowWindow } from "./windowing";
import { argsSummary, baseName, relativeTime, sortedSessions } from "./format";
import { ENGINE_TEXTS } from "../engine/texts";
import { VIEW_TEXTS as T } from "./texts";

declare global {
  interface Window {
    /** Set by end-to-end tests: the folder the picker returns instead of asking. */
    __kestrunTestFolder?: string;
    /** Set by the views benchmark: rows render as plain text. */
    __kestrunPlainRows?: boolean;
  }
}

const THINKING_LEVELS: ThinkingLevel[] = ["off", "minimal", "low", "medium", "high", "xhigh"];

function windowCmd(cmd: string): void {
  invoke(`plugin:window|${cmd}`).catch(() => {});
}

function TitleBar() {
  const onDown = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
    if (e.detail === 2) windowCmd("toggle_maximize");
    else windowCmd("start_dragging");
  };
  return (
    <header class="titlebar" onMouseDown={onDown}>
      <span class="titlebar-name">{T.appName}</span>
      <div class="titlebar-controls">
        <button type="button" class="wc" title={T.minimize} aria-label={T.minimize} onClick={() => windowCmd("minimize")}>
          <svg viewBox="0 0 10 10"><path d="M1 5h8" /></svg>
        </button>
        <button type="button" class="wc" title={T.maximize} aria-label={T.maximize} onClick={() => windowCmd("toggle_maximize")}>
          <svg viewBox="0 0 10 10"><rect x="1.5" y="1.5" width="7" height="7" /></svg>
        </button>
        <button type="button" class="wc wc-close" title={T.close} aria-label={T.close} onClick={() => windowCmd("close")}>
          <svg viewBox="0 0 10 10"><path d="M1.5 1.5l7 7M8.5 1.5l-7 7" /></svg>
        </button>
      </div>
    </header>
  );
}

async function pickFolder(): Promise<string | undefined> {
  if (window.__kestrunTestFolder) return window.__kestrunTestFolder;
  const picked = await invoke("plugin:dialog|open", { directory: true, title: T.chooseFolder });
  if (typeof picked === "string") return picked;
  if (Array.isArray(picked) && typeof picked[0] === "string") return picked[0];
  return undefined;
}

function addProject(app: App, cwd: string): void {
  const store = app.store;
  if (store.projects.peek().some((p) => p.cwd === cwd)) return;
  const project: Project = { id: crypto.randomUUID(), name: baseName(cwd), cwd, conversations: [] };
  store.projects.value = [...store.projects.peek(), project];
}

function newConversation(app: App, cwd: string): void {
  addProject(app, cwd);
  app.conversations.open({ cwd, area: "code" });
}

function Sidebar({ app }: { app: App }) {
  const store = app.store;
  const [error, setError] = useState<string | undefined>();
  const openFolder = async () => {
    setError(undefined);
    try {
      const folder = await pickFolder();
      if (folder) newConversation(app, folder);
    } catch (err) {
      setError(errorText(err));
    }
  };
  const sessions = sortedSessions(store.sessions.value);
  const now = Date.now();
  return (
    <nav class="sidebar">
      <section>
        <h2>{T.folders}</h2>
        <ul class="folders">
          {store.projects.value.map((p) => (
            <li key={p.id} title={p.cwd}>
              <span class="folder-name">{p.name}</span>
              <button type="button" class="icon" title={T.newIn(p.name)} aria-label={T.newIn(p.name)} onClick={() => newConversation(app, p.cwd)}>
                +
              </button>
            </li>
          ))}
        </ul>
        <button type="button" class="add-folder" data-action="open-folder" onClick={() => void openFolder()}>
          {T.addFolder}
        </button>
        {error && <p class="error">{error}</p>}
      </section>
      <section class="sessions">
        <h2>{T.conversations}</h2>
        {sessions.length === 0 && <p class="muted">{T.noConversations}</p>}
        <ul>
          {sessions.map((s) => (
            <li key={s.path}>
              <button type="button" class="session" data-session={s.path} title={s.firstPrompt ?? s.title} onClick={() => app.conversations.open({ sessionFile: s.path })}>
                <span class="session-title">
                  {s.pinned && <span class="pin" title={T.pinned}>●</span>}
                  {s.title || s.firstPrompt || baseName(s.path)}
                </span>
                <span class="session-meta">
                  {baseName(s.cwd)} · {relativeTime(s.updatedAt, now)}
                  {s.source === "windows" ? ` · ${T.fromTerminal}` : ""}
                </span>
              </button>
            </li>
          ))}
        </ul>
      </section>
    </nav>
  );
}

function Tabs({ app }: { app: App }) {
  const store = app.store;
  const active = store.activeId.value;
  return (
    <div class="tabs" role="tablist">
      {store.tabs.value.map((t) => (
        <TabButton key={t.id} app={app} tab={t} active={t.id === active} />
      ))}
    </div>
  );
}

function TabButton({ app, tab, active }: { app: App; tab: TabModel; active: boolean }) {
  const s = tab.state.value;
  return (
    <div class={`tab${active ? " active" : ""}`} role="tab" aria-selected={active} data-status={s.status}>
      <button type="button" class="tab-title" onClick={() => app.conversations.activate(tab.id)} title={s.cwd}>
        {s.status === "running" && <span class="spinner" />}
        {s.title}
      </button>
      <button type="button" class="icon" title={T.closeTab} aria-label={T.closeTab} onClick={() => app.conversations.close(tab.id)}>
        ×
      </button>
    </div>
  );
}

// ---- rows ----

function Markdown({ text }: { text: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  // Links open in the system browser, never inside the window.
  const onClick = (e: MouseEvent) => {
    const a = (e.target as HTMLElement).closest("a");
    if (!a) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: a.getAttribute("href") }).catch(() => {});
  };
  return <div class="md" onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />;
}

function UserRowView({ row }: { row: UserRow }) {
  return <div class="bubble">{row.text}</div>;
}

function AssistantRowView({ row }: { row: AssistantRow }) {
  return (
    <div class={row.streaming ? "streaming" : undefined}>
      {row.thinking && (
        <details class="thinking">
          <summary>{T.thinking}</summary>
          <div class="thinking-text">{row.thinking}</div>
        </details>
      )}
      {row.text && <Markdown text={row.text} />}
    </div>
  );
}

function ToolRowView({ row }: { row: ToolRow }) {
  const output = row.resultText ?? row.partialText ?? row.argsText;
  return (
    <div class="tool">
      <div class="tool-head">
        <span class={`tool-dot ${row.status}`} />
        <span class="tool-name">{row.name}</span>
        <span class="tool-args">{row.intent || argsSummary(row.args)}</span>
        <span class="tool-status">{T.toolStatus[row.status] ?? row.status}</span>
      </div>
      {output && (
        <details class="tool-output" open={row.status === "error"}>
          <summary>{T.output}</summary>
          <pre>{output}</pre>
        </details>
      )}
    </div>
  );
}

function NoticeRowView({ row }: { row: NoticeRow }) {
  const [headline, ...rest] = row.text.split("\n");
  return (
    <div class={`notice ${row.level}`} role={row.level === "error" ? "alert" : undefined}>
      <strong>{headline}</strong>
      {rest.length > 0 && <div class="notice-detail">{rest.join("\n")}</div>}
    </div>
  );
}

// Streaming replaces only the rows that changed: the others keep their object and skip rendering.
const RowView = memo(function RowView({ row }: { row: Row }) {
  // The benchmark's floor: the same page with every row as plain text.
  if (window.__kestrunPlainRows) return <div class="plain">{row.kind === "tool" ? row.name : row.text}</div>;
  switch (row.kind) {
    case "user":
      return <UserRowView row={row} />;
    case "assistant":
      return <AssistantRowView row={row} />;
    case "tool":
      return <ToolRowView row={row} />;
    case "notice":
      return <NoticeRowView row={row} />;
  }
});

function RowList({ items, tabId }: { items: Row[]; tabId: string }) {
  const scroller = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const stick = useRef(true);
  const [view, setView] = useState({ top: 0, height: 800 });
  const [, setMeasured] = useState(0);

  const sizes = items.map((r) => heights.current.get(r.id) ?? ESTIMATED_ROW_PX);
  const win = rowWindow(sizes, view.top, view.height);

  useEffect(() => {
    stick.current = true;
  }, [tabId]);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    let changed = false;
    for (const child of Array.from(el.querySelectorAll<HTMLElement>("[data-row-id]"))) {
      const id = child.dataset.rowId!;
      const h = child.offsetHeight;
      if (h > 0 && heights.current.get(id) !== h) {
        heights.current.set(id, h);
        changed = true;
      }
    }
    if (stick.current) el.scrollTop = el.scrollHeight;
    if (changed) setMeasured((n) => n + 1);
  });

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    stick.current = el.scrollTop + el.clientHeight >= el.scrollHeight - 48;
    setView({ top: el.scrollTop, height: el.clientHeight });
  };

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    setView({ top: el.scrollTop, height: el.clientHeight });
    const ro = new ResizeObserver(() => setView({ top: el.scrollTop, height: el.clientHeight }));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  return (
    <div class="rows" ref={scroller} onScroll={onScroll} data-row-count={items.length}>
      <div style={{ height: `${win.before}px` }} />
      {items.slice(win.start, win.end).map((r) => (
        <div key={r.id} class={`row row-${r.kind}`} data-row-id={r.id} data-row-kind={r.kind} data-status={r.kind === "tool" ? r.status : undefined}>
          <RowView row={r} />
        </div>
      ))}
      <div style={{ height: `${win.after}px` }} />
    </div>
  );
}

// ---- open questions ----

function QuestionCard({ app, tabId, q, now }: { app: App; tabId: string; q: PendingQuestion; now: number }) {
  const [text, setText] = useState("");
  const [chosen, setChosen] = useState<Record<string, string[]>>({});
  const answer = (a: DialogAnswer) => app.conversations.answer(tabId, q.id, a);
  const countdown = countdownText(q, now);
  const title = q.toolApproval ? `Allow tool: ${q.toolApproval.tool}` : q.title;
  return (
    <div class={`question${q.toolApproval ? " approval" : ""}`} data-question={q.method}>
      {title && <div class="question-title">{title}</div>}
      {q.toolApproval?.details && <pre class="question-details">{q.toolApproval.details}</pre>}
      {q.message && <div class="question-message">{q.message}</div>}
      {q.method === "select" && (
        <div class="question-options">
          {q.options.map((o, i) => (
            <button type="button" key={o} class={i === 0 ? "primary" : undefined} title={q.choice?.details[i]} onClick={() => answer({ value: o })}>
              {o}
            </button>
          ))}
        </div>
      )}
      {q.method === "confirm" && (
        <div class="question-options">
          <button type="button" class="primary" data-answer="yes" onClick={() => answer({ confirmed: true })}>
            {q.toolApproval ? T.allow : T.yes}
          </button>
          <button type="button" data-answer="no" onClick={() => answer({ confirmed: false })}>
            {q.toolApproval ? T.deny : T.no}
          </button>
        </div>
      )}
      {(q.method === "input" || q.method === "editor") && (
        <form
          class="question-input"
          onSubmit={(e) => {
            e.preventDefault();
            answer({ value: text });
            if (q.secret) setText("");
          }}
        >
          {q.method === "editor" ? (
            <textarea rows={6} value={text} onInput={(e) => setText(e.currentTarget.value)} />
          ) : (
            q.secret ? (
              <input type="password" value={text} onInput={(e) => setText(e.currentTarget.value)} />
            ) : (
              <input type="text" value={text} onInput={(e) => setText(e.currentTarget.value)} />
            )
          )}
          <button type="submit" class="primary">
            {T.answer}
          </button>
        </form>
      )}
      {q.method === "ask" && q.questions && (
        <div class="question-ask">
          {q.questions.map((item) => (
            <fieldset key={item.id}>
              {item.question && <legend>{item.question}</legend>}
              {(item.options ?? []).map((o) => {
                const on = chosen[item.id]?.includes(o.label) ?? false;
                const toggle = () => {
                  const cur = chosen[item.id] ?? [];
                  const next = item.multiSelect ? (on ? cur.filter((x) => x !== o.label) : [...cur, o.label]) : [o.label];
                  setChosen({ ...chosen, [item.id]: next });
                };
                return (
                  <label key={o.label}>
                    <input type={item.multiSelect ? "checkbox" : "radio"} name={`${q.id}-${item.id}`} checked={on} onChange={toggle} />
                    {o.label}
                  </label>
                );
              })}
            </fieldset>
          ))}
          <button type="button" class="primary" onClick={() => answer(askAnswer(q.questions ?? [], chosen))}>
            {T.answer}
          </button>
        </div>
      )}
      <div class="question-foot">
        {countdown && <span class="countdown">{countdown}</span>}
        <button type="button" class="link" onClick={() => answer({ cancelled: true })}>
          {T.cancel}
        </button>
      </div>
    </div>
  );
}

function Questions({ app, tab }: { app: App; tab: ConversationTab }) {
  const [now, setNow] = useState(Date.now());
  const timed = tab.pending.some((q) => q.timeout !== undefined);
  useEffect(() => {
    if (!timed) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [timed]);
  if (tab.pending.length === 0) return null;
  return (
    <div class="questions">
      {tab.pending.map((q) => (
        <QuestionCard key={q.id} app={app} tabId={tab.id} q={q} now={now} />
      ))}
    </div>
  );
}

// ---- composer ----

function Composer({ app, tab }: { app: App; tab: ConversationTab }) {
  const [text, setText] = useState("");
  const [error, setError] = useState<string | undefined>();
  const streaming = tab.status === "running";
  const ref = useRef<HTMLTextAreaElement>(null);
  useEffect(() => ref.current?.focus(), [tab.id]);

  const run = (p: Promise<unknown>) => p.catch((err: unknown) => setError(errorText(err)));
  const submit = (how: "send" | "steer" | "queue") => {
    const message = text.trim();
    if (!message) return;
    setText("");
    setError(undefined);
    if (how === "send") void run(app.conversations.send(tab.id, message));
    else void run(app.conversations.request(tab.id, how === "steer" ? "steer" : "follow_up", { message }));
  };
  // A queued steering message sent at once: taken off the queue, then it interrupts the turn.
  const sendNow = (message: string) =>
    void run(
      app.conversations.request(tab.id, "remove_queued_message", { message, queue: "steering" }).then((r) => {
        if (r.removed) return app.conversations.request(tab.id, "abort_and_prompt", r.images?.length ? { message, images: r.images } : { message });
        return undefined;
      }),
    );
  const abort = () => void run(app.conversations.request(tab.id, "abort"));
  const onKeyDown = (e: KeyboardEvent) => {
    const action = composerAction(e, streaming, text.trim() !== "");
    if (action === "send" || action === "steer" || action === "queue") {
      e.preventDefault();
      submit(action);
    } else if (action === "abort") {
      e.preventDefault();
      abort();
    }
  };
  const queued = [...tab.queue.steering.map((m) => ({ m, steering: true })), ...tab.queue.followUp.map((m) => ({ m, steering: false }))];
  return (
    <div class="composer">
      {queued.length > 0 && (
        <ul class="queued">
          {queued.map((q, i) => (
            <li key={i}>
              <span class="muted">{T.queued}:</span> {q.m}
              {q.steering && (
                <button type="button" class="link" onClick={() => sendNow(q.m)}>
                  {T.sendNow}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {error && <p class="error">{error}</p>}
      <div class="composer-box">
        <textarea
          ref={ref}
          rows={3}
          value={text}
          disabled={tab.readOnly}
          placeholder={streaming ? T.placeholderStreaming : T.placeholder}
          onInput={(e) => setText(e.currentTarget.value)}
          onKeyDown={onKeyDown}
        />
        <div class="composer-actions">
          <Pickers app={app} tab={tab} />
          {streaming && (
            <button type="button" onClick={abort}>
              {T.abort}
            </button>
          )}
          <button type="button" class="primary" disabled={!text.trim() || tab.readOnly} onClick={() => submit(streaming ? "steer" : "send")}>
            {streaming ? T.steer : T.send}
          </button>
        </div>
      </div>
    </div>
  );
}

function Pickers({ app, tab }: { app: App; tab: ConversationTab }) {
  const models = app.store.models.value;
  const current = tab.model ? `${tab.model.provider}/${tab.model.id}` : "";
  const setModel = (v: string) => {
    const i = v.indexOf("/");
    if (i > 0) app.conversations.request(tab.id, "set_model", { provider: v.slice(0, i), modelId: v.slice(i + 1) }).catch(() => {});
  };
  const setLevel = (level: ThinkingLevel) => app.conversations.request(tab.id, "set_thinking_level", { level }).catch(() => {});
  return (
    <>
      {models.length > 0 && (
        <select class="picker" title={T.model} value={current} onChange={(e) => setModel(e.currentTarget.value)}>
          {!current && <option value="">{T.model}</option>}
          {models.map((m) => (
            <option key={`${m.provider}/${m.id}`} value={`${m.provider}/${m.id}`}>
              {m.id}
            </option>
          ))}
        </select>
      )}
      <select class="picker" title={T.thinkingLevel} value={tab.thinkingLevel ?? ""} onChange={(e) => setLevel(e.currentTarget.value as ThinkingLevel)}>
        {!tab.thinkingLevel && <option value="">{T.thinkingLevel}</option>}
        {THINKING_LEVELS.map((l) => (
          <option key={l} value={l}>
            {l}
          </option>
        ))}
      </select>
    </>
  );
}

function ReadOnlyBanner({ app, tab }: { app: App; tab: ConversationTab }) {
  const [error, setError] = useState<string | undefined>();
  return (
    <div class="banner" role="status">
      <span>{ENGINE_TEXTS.readOnly(ENGINE_TEXTS.terminalCopy)}</span>
      <button type="button" onClick={() => app.conversations.continueInAppCopy(tab.id).catch((err: unknown) => setError(errorText(err)))}>
        {ENGINE_TEXTS.continueCopy}
      </button>
      {error && <span class="error">{error}</span>}
    </div>
  );
}

function Pane({ app, tab }: { app: App; tab: Signal<ConversationTab> }) {
  const s = tab.value;
  const wasRunning = useRef(false);
  useEffect(() => {
    // A finished turn changes the conversation list (title, time).
    if (wasRunning.current && s.status !== "running") void app.refreshSessions();
    wasRunning.current = s.status === "running";
  }, [s.status]);
  return (
    <section class="pane" data-tab={s.id} data-status={s.status}>
      {s.readOnly && <ReadOnlyBanner app={app} tab={s} />}
      {s.status === "starting" && <div class="pane-status muted">{T.starting}</div>}
      {s.historyLoading && <div class="pane-status muted">{T.loadingHistory}</div>}
      <RowList items={s.items} tabId={s.id} />
      <Questions app={app} tab={s} />
      <Composer app={app} tab={s} />
    </section>
  );
}

export function MainView({ app }: { app: App }) {
  const active = app.store.activeTab.value;
  return (
    <div class="window">
      <TitleBar />
      <div class="body">
        <Sidebar app={app} />
        <main class="main">
          <Tabs app={app} />
          {active ? <Pane key={active.id} app={app} tab={active.state} /> : <div class="empty muted">{T.emptyPane}</div>}
        </main>
      </div>
    </div>
  );
}

export function BootFailure({ message }: { message: string }) {
  return (
    <div class="window">
      <TitleBar />
      <div class="boot-failed" role="alert">
        {message}
      </div>
    </div>
  );
}
