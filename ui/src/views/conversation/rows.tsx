// One conversation row of each kind: the user's bubble, the assistant's reply
// (with its reasoning folded away), a tool call and a notice.

import { useMemo } from "preact/hooks";
import { memo } from "preact/compat";
import { openUrl } from "../../platform/opener";
import type { AssistantRow, NoticeRow, Row, ToolRow, UserRow } from "../../conversation/types";
import { argsSummary } from "../format";
import { VIEW_TEXTS as T } from "../texts";
import { renderMarkdown } from "./markdown";

declare global {
  interface Window {
    /** Set by the views benchmark: rows render as plain text. */
    __kestrunPlainRows?: boolean;
  }
}

function Markdown({ text }: { text: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  // Links open in the system browser, never inside the window.
  const onClick = (e: MouseEvent) => {
    const a = (e.target as HTMLElement).closest("a");
    if (!a) return;
    e.preventDefault();
    const href = a.getAttribute("href");
    if (href !== null) openUrl(href).catch(() => {});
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
      {row.stopped && <div class="stopped-mark">{T.stoppedMark}</div>}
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
