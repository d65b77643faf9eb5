// One conversation row of each kind: the user's bubble, the assistant's reply
// (its reasoning folded, peeking or open, as the preference says), a tool call and a notice.

import { createContext } from "preact";
import { useContext, useLayoutEffect, useMemo, useRef } from "preact/hooks";
import { memo } from "preact/compat";
import { Badge, type Tone } from "../../design/components";
import { ApprovalIcon, DeniedIcon, DoneIcon, ErrorIcon, FileIcon, InfoIcon, RunningIcon, StoppedIcon, TerminalIcon, ToolIcon, WarningIcon } from "../../design/icons";
import { openUrl } from "../../platform/opener";
import { toolEdit } from "../../files/tool-diff";
import { FILE_TEXTS } from "../../files/texts";
import type { AssistantRow, NoticeRow, Row, RowImage, ToolRow, UserRow } from "../../conversation/types";
import { asyncJobId, type EntryStatus } from "../../terminals";
import { argsSummary, type ArgsPlace } from "../format";
import { VIEW_TEXTS as T } from "../texts";
import { useApp } from "../app-context";
import { markdownBlocks } from "./markdown";
import { releaseBlocks, showBlocks } from "./markdown-dom";
import { CONV_VIEW_TEXTS as C } from "./texts";
import "./markdown.css";
import "./rows.css";

declare global {
  interface Window {
    /** Set by the views benchmark: rows render as plain text. */
    __kestrunPlainRows?: boolean;
  }
}

/** The conversation's folder and the home folder, so tool rows show paths as the user reads them. */
export const RowPlace = createContext<ArgsPlace>({});

/**
 * Where a background job the agent started stands, while the window knows the
 * job (undefined when it does not: another engine's, or gone after a restart).
 */
export const JobStatusOf = createContext<(jobId: string) => EntryStatus | undefined>(() => undefined);

const UNDECORATED_CODE = ":scope > pre:not([data-code])";

function Markdown({ text }: { text: string }) {
  const box = useRef<HTMLDivElement>(null);
  const blocks = useMemo(() => markdownBlocks(text), [text]);
  useLayoutEffect(() => {
    const el = box.current!;
    showBlocks(el, blocks);
    // Copy buttons and highlighting come from a module loaded with the first code block.
    if (el.querySelector(UNDECORATED_CODE)) void import("./code-blocks").then((m) => m.decorateCodeBlocks(el));
  }, [blocks]);
  useLayoutEffect(() => {
    const el = box.current!;
    return () => releaseBlocks(el);
  }, []);
  // Links open in the system browser, never inside the window.
  const onClick = (e: MouseEvent) => {
    // A code block's copy button (its module is loaded: it made the button).
    const copy = (e.target as HTMLElement).closest<HTMLElement>("[data-action=copy-code]");
    if (copy) {
      void import("./code-blocks").then((m) => m.copyCodeBlock(copy));
      return;
    }
    const a = (e.target as HTMLElement).closest("a");
    if (!a) return;
    e.preventDefault();
    const href = a.getAttribute("href");
    if (href !== null) openUrl(href).catch(() => {});
  };
  return <div class="md" ref={box} onClick={onClick} />;
}

/** A data address for an image part; a type that is not an image's is shown as PNG. */
export function imageSrc(img: { mimeType?: string; data: string }): string {
  const type = img.mimeType && /^image\/[\w.+-]+$/.test(img.mimeType) ? img.mimeType : "image/png";
  return `data:${type};base64,${img.data.replace(/[^A-Za-z0-9+/=]/g, "")}`;
}

function RowImages({ images }: { images: RowImage[] | undefined }) {
  if (!images?.length) return null;
  return (
    <div class="row-images">
      {images.map((img, i) => (
        <img key={i} class="row-image" src={imageSrc(img)} alt={C.image} loading="lazy" />
      ))}
    </div>
  );
}

function UserRowView({ row }: { row: UserRow }) {
  return (
    <div class="bubble">
      <RowImages images={row.images} />
      {row.text}
    </div>
  );
}

function AssistantRowView({ row }: { row: AssistantRow }) {
  const thinkingView = useApp().thinkingView;
  return (
    <div class={row.streaming ? "streaming" : undefined}>
      {row.thinking && (
        <details class="thinking" open={thinkingView.value !== "min"} data-view={thinkingView.value}>
          <summary>{T.thinking}</summary>
          <div class="thinking-text">{row.thinking}</div>
        </details>
      )}
      {row.text && <Markdown text={row.text} />}
      <RowImages images={row.images} />
      {row.stopped && (
        <div class="stopped-mark">
          <StoppedIcon class="icon-sm" aria-hidden />
          {T.stoppedMark}
        </div>
      )}
    </div>
  );
}

// Each end of a tool call reads apart: a denial or a stop is no failure.
const TOOL_LOOK: Record<string, { tone: Tone; icon: typeof DoneIcon }> = {
  running: { tone: "accent", icon: RunningIcon },
  background: { tone: "accent", icon: RunningIcon },
  awaiting_approval: { tone: "warning", icon: ApprovalIcon },
  done: { tone: "success", icon: DoneIcon },
  error: { tone: "danger", icon: ErrorIcon },
  denied: { tone: "neutral", icon: DeniedIcon },
  stopped: { tone: "neutral", icon: StoppedIcon },
};

function toolKindIcon(name: string) {
  if (/bash|shell|exec|command|terminal/i.test(name)) return TerminalIcon;
  if (/read|write|edit|file|ls|glob|grep|find/i.test(name)) return FileIcon;
  return ToolIcon;
}

// A call that started a background job is done at once; its row tells the job's state instead.
const JOB_SHOWN: Record<EntryStatus, string> = { running: "background", done: "done", failed: "error", killed: "stopped" };

function ToolRowView({ row }: { row: ToolRow }) {
  const output = row.resultText ?? row.partialText ?? row.argsText;
  const app = useApp();
  const jobStatusOf = useContext(JobStatusOf);
  const jobId = row.status === "done" && row.details ? asyncJobId(row.details) : undefined;
  const job = jobId ? jobStatusOf(jobId) : undefined;
  const shown = job ? JOB_SHOWN[job] : row.status;
  const look = TOOL_LOOK[shown] ?? { tone: "neutral" as Tone, icon: ToolIcon };
  const KindIcon = toolKindIcon(row.name);
  // What the call works on (the command, the path) first; the agent's intent beside it.
  const target = argsSummary(row.args, useContext(RowPlace));
  const edit = row.status === "done" ? toolEdit(row) : undefined;
  const statusText = T.toolStatus[shown] ?? shown;
  // An intent that says what the badge says ("Executando em segundo plano") is said once.
  const intent = row.intent && row.intent.trim().toLowerCase() !== statusText.toLowerCase() ? row.intent : undefined;
  return (
    <div class={`tool tool-${row.status}`}>
      <div class="tool-head">
        <KindIcon class="icon-sm tool-kind" aria-hidden />
        <span class="tool-name">{row.name}</span>
        <span class="tool-args" title={argsSummary(row.args, {}, 1000)}>
          {target || intent}
        </span>
        {target && intent && <span class="tool-intent">{intent}</span>}
        <span class="tool-status">
          <Badge tone={look.tone} icon={look.icon}>
            {statusText}
          </Badge>
        </span>
        {edit && (
          <button type="button" class="btn btn-ghost btn-sm" data-action="show-edit-diff" onClick={() => void app.filesPane.openEditDiff(edit.path, edit.diff)}>
            {FILE_TEXTS.showDiff}
          </button>
        )}
      </div>
      {output && (
        <details class="tool-output" open={row.status === "error"}>
          <summary>{T.output}</summary>
          <pre>{output}</pre>
        </details>
      )}
      <RowImages images={row.images} />
    </div>
  );
}

function NoticeRowView({ row }: { row: NoticeRow }) {
  const [headline, ...rest] = row.text.split("\n");
  return (
    <div class={`notice ${row.level}`} role={row.level === "error" ? "alert" : undefined}>
      {row.level === "error" ? (
        <ErrorIcon class="icon-sm notice-icon" aria-hidden />
      ) : row.level === "warning" ? (
        <WarningIcon class="icon-sm notice-icon" aria-hidden />
      ) : (
        <InfoIcon class="icon-sm notice-icon" aria-hidden />
      )}
      <strong>{headline}</strong>
      {rest.length > 0 && <div class="notice-detail">{rest.join("\n")}</div>}
    </div>
  );
}

// Streaming replaces only the rows that changed: the others keep their object and skip rendering.
export const RowView = memo(function RowView({ row }: { row: Row }) {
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
