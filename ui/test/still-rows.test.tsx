// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import type { AssistantRow, Row, ToolRow } from "../src/conversation/types";

vi.mock("../src/platform/opener", () => ({ openUrl: vi.fn(async () => {}) }));
vi.mock("../src/files/store", () => ({ openEditDiff: vi.fn() }));

const { openUrl } = await import("../src/platform/opener");
const { openEditDiff } = await import("../src/files/store");
const { RowList } = await import("../src/views/conversation/row-list");
const { rowSettled } = await import("../src/views/conversation/still-rows");

const reply = (over: Partial<AssistantRow> = {}): AssistantRow => ({
  kind: "assistant",
  id: "a1",
  at: 1,
  text: "Li **as notas**.\n\n- [site](https://example.org/x)\n- dois",
  streaming: false,
  ...over,
});
const edit = (over: Partial<ToolRow> = {}): ToolRow => ({
  kind: "tool",
  id: "t1",
  callId: "t1",
  at: 2,
  name: "edit",
  args: { path: "/p/notas.txt" },
  status: "done",
  startedAt: 2,
  resultText: "ok",
  details: { diff: "--- a\n+++ b\n" },
  ...over,
});

let host: HTMLDivElement;
const show = (items: Row[]) => act(() => render(<RowList items={items} tabId="tab-1" />, host));
const rowEl = (id: string) => host.querySelector<HTMLElement>(`[data-row-id="${id}"]`)!;

beforeEach(() => {
  host = document.body.appendChild(document.createElement("div"));
});
afterEach(() => {
  render(null, host);
  host.remove();
  vi.clearAllMocks();
});

describe("rows that are done changing", () => {
  it.each<[string, Row, boolean]>([
    ["a streaming reply", reply({ streaming: true }), false],
    ["a finished reply", reply(), true],
    ["a running tool", edit({ status: "running" }), false],
    ["a tool awaiting approval", edit({ status: "awaiting_approval" }), false],
    ["a tool still receiving its arguments", edit({ status: "error", argsStreaming: true }), false],
    ["a failed tool", edit({ status: "error" }), true],
    ["a denied tool", edit({ status: "denied" }), true],
    ["the user's message", { kind: "user", id: "u1", at: 0, text: "oi" }, true],
    ["a notice", { kind: "notice", id: "n1", at: 0, level: "warning", text: "aviso" }, true],
  ])("%s settled: %s", (_name, row, settled) => {
    expect(rowSettled(row)).toBe(settled);
  });

  it("a reply keeps its look when it settles, and its nodes go with the row", async () => {
    await show([reply({ streaming: true })]);
    const live = rowEl("a1").innerHTML;
    expect(live).toContain("<strong>as notas</strong>");
    await show([reply()]);
    // The settled row is the live one's markup, the streaming mark gone.
    expect(rowEl("a1").innerHTML).toBe(live.replace(' class="streaming"', ""));
    const paragraph = rowEl("a1").querySelector(".md p")!;
    const shell = rowEl("a1");
    await show([]);
    expect(paragraph.isConnected).toBe(false);
    expect(shell.childNodes.length).toBe(0);
  });

  it("clicks in a settled row do what the live row's do", async () => {
    await show([reply(), edit()]);
    const link = rowEl("a1").querySelector<HTMLAnchorElement>(".md a")!;
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(openUrl).toHaveBeenCalledWith("https://example.org/x");
    rowEl("t1").querySelector<HTMLElement>("[data-action=show-edit-diff]")!.click();
    expect(openEditDiff).toHaveBeenCalledWith("/p/notas.txt", "--- a\n+++ b\n");
    // A click elsewhere in the row does nothing.
    rowEl("t1").querySelector<HTMLElement>(".tool-name")!.click();
    expect(openEditDiff).toHaveBeenCalledTimes(1);
  });

  it("a failed call shows its output open, as the live row does", async () => {
    await show([edit({ status: "error", resultText: "falhou", details: undefined })]);
    const details = rowEl("t1").querySelector<HTMLDetailsElement>("details.tool-output")!;
    expect(details.open).toBe(true);
    expect(details.querySelector("pre")!.textContent).toBe("falhou");
  });
});
