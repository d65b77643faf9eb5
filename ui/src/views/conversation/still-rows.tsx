// Rows that are done changing (a finished reply, a tool call that has ended,
// the user's message, a notice) are built once from the same views and shown
// as plain page nodes made by the HTML parser. No script object points at
// those nodes, so a row that leaves the window frees them at once: built by
// the renderer, every element of every row would wait for the script
// engine's full collection after the row was gone, and a long day of
// streaming leaves thousands of such rows behind.

import { render } from "preact";
import { openUrl } from "../../platform/opener";
import { openEditDiff } from "../../files/store";
import { toolEdit } from "../../files/tool-diff";
import type { Row } from "../../conversation/types";
import { RowView } from "./rows";

/** Whether a row will not change again while it is shown as it is. */
export function rowSettled(row: Row): boolean {
  if (row.kind === "assistant") return !row.streaming;
  if (row.kind === "tool") return row.status !== "running" && row.status !== "awaiting_approval" && !row.argsStreaming;
  return true;
}

let scratch: HTMLDivElement | undefined;

/** The markup the row's view renders (built aside, then dropped). */
export function rowMarkup(row: Row): string {
  scratch ??= document.createElement("div");
  render(<RowView row={row} />, scratch);
  const html = scratch.innerHTML;
  render(null, scratch);
  return html;
}

const still = new WeakSet<Element>();

/** Shows a settled row's markup in `el` (its children until now are replaced). */
export function showStill(el: Element, row: Row) {
  el.innerHTML = rowMarkup(row);
  still.add(el);
}

/** Drops a settled row's nodes as the row leaves the page; live rows are the renderer's. */
export function releaseStill(el: Element) {
  if (!still.delete(el)) return;
  el.textContent = "";
}

/** What a click in a settled row does: what the live row's handlers would. */
export function stillRowClick(e: MouseEvent, row: Row) {
  const target = e.target as Element | null;
  // Links open in the system browser, never inside the window.
  const link = target?.closest(".md a");
  if (link) {
    e.preventDefault();
    const href = link.getAttribute("href");
    if (href !== null) openUrl(href).catch(() => {});
    return;
  }
  if (row.kind === "tool" && target?.closest("[data-action=show-edit-diff]")) {
    const edit = toolEdit(row);
    if (edit) openEditDiff(edit.path, edit.diff);
  }
}
