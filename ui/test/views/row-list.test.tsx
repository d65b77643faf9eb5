// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import type { Row } from "../../src/conversation/types";
import { signal } from "@preact/signals";
import type { EntryStatus } from "../../src/terminals";
import { RowList } from "../../src/views/conversation/row-list";
import { JobStatusOf } from "../../src/views/conversation/rows";
import { withApp } from "../with-app";

const rows = (n: number): Row[] =>
  Array.from({ length: n }, (_, i): Row =>
    i % 2 ? { kind: "assistant", id: `r${i}`, at: i, text: `Resposta **${i}**.\n\n- um\n- dois`, streaming: false } : { kind: "user", id: `r${i}`, at: i, text: `pergunta ${i}` },
  );

/** The rows read how much reasoning to show from the application object. */
const app = { thinkingView: signal<"min" | "peek" | "max">("min") };

let host: HTMLDivElement;
let added: string[];
let observer: MutationObserver;
const show = (items: Row[]) => act(() => render(withApp(app, <RowList items={items} tabId="tab-1" />), host));

beforeEach(() => {
  host = document.body.appendChild(document.createElement("div"));
  added = [];
  observer = new MutationObserver((records) => {
    for (const r of records) r.addedNodes.forEach((n) => n instanceof HTMLElement && n.dataset.rowId && added.push(n.dataset.rowId));
  });
  observer.observe(host, { childList: true, subtree: true });
});
afterEach(() => {
  observer.disconnect();
  render(null, host);
  host.remove();
});

const index = (id: string) => Number(id.slice(1));

describe("the conversation's row list", () => {
  it.each([
    ["opened over a long conversation", [rows(300)]],
    ["opened empty, then filled by its history", [[], rows(300)]],
  ])("%s builds only rows at its end", async (_name, steps) => {
    for (const items of steps) await show(items);
    await act(() => new Promise((r) => setTimeout(r, 0)));
    observer.takeRecords().forEach((r) => r.addedNodes.forEach((n) => n instanceof HTMLElement && n.dataset.rowId && added.push(n.dataset.rowId)));
    const shown = Array.from(host.querySelectorAll<HTMLElement>("[data-row-id]"), (el) => el.dataset.rowId!);
    expect(shown.at(-1)).toBe("r299");
    // Nothing far above the end was built, not even for a moment.
    expect(Math.min(...added.map(index))).toBeGreaterThan(250);
  });

  it("a reply's text leaves with its row", async () => {
    await show(rows(2));
    const md = host.querySelector(".md")!;
    expect(md.innerHTML).toBe("<p>Resposta <strong>1</strong>.</p><ul><li>um</li><li>dois</li></ul>");
    await show([]);
    expect(md.isConnected).toBe(false);
    expect(md.childNodes.length).toBe(0);
  });
});

describe("tool rows", () => {
  it("show paths from the conversation's folder and a sub-agent's task as text", async () => {
    const tool = (id: string, name: string, args: unknown): Row => ({ kind: "tool", id, at: 0, name, args, intent: "", status: "done" }) as Row;
    await act(() =>
      render(
        withApp(
          app,
          <RowList
            items={[tool("e", "edit", { path: "/home/ana/projeto/src/app.ts", edits: [] }), tool("t", "task", { agent: "explorador", task: "Procurar os arquivos da pasta" })]}
            tabId="tab-1"
            folder="/home/ana/projeto"
            home="/home/ana"
          />,
        ),
        host,
      ),
    );
    const args = (id: string) => host.querySelector(`[data-row-id=${id}] .tool-args`)!;
    expect(args("e").textContent).toBe("src/app.ts");
    // The whole path stays on hover.
    expect(args("e").getAttribute("title")).toBe("/home/ana/projeto/src/app.ts");
    expect(args("t").textContent).toBe("explorador: Procurar os arquivos da pasta");
  });
});

describe("a call that started a background job", () => {
  const call: Row = { kind: "tool", id: "b", at: 0, callId: "b", startedAt: 0, name: "bash", args: { command: "npm run dev" }, intent: "", status: "done", details: { async: { jobId: "j1" } } };
  const badge = () => host.querySelector("[data-row-id=b] .tool-status")!.textContent;

  it("tells the job's state, and follows it", async () => {
    const job = signal<EntryStatus | undefined>("running");
    const statusOf = (id: string) => (id === "j1" ? job.value : undefined);
    await act(() =>
      render(
        withApp(
          app,
          <JobStatusOf.Provider value={statusOf}>
            <RowList items={[call]} tabId="tab-1" />
          </JobStatusOf.Provider>,
        ),
        host,
      ),
    );
    expect(badge()).toBe("executando em segundo plano");
    for (const [status, shown] of [
      ["done", "concluída"],
      ["failed", "erro"],
      ["killed", "interrompida"],
      // A job the window no longer knows (after a restart): the call's own end.
      [undefined, "concluída"],
    ] as const) {
      await act(() => {
        job.value = status;
      });
      expect(badge(), String(status)).toBe(shown);
    }
  });

  it("says its state once when the agent's intent says the same", async () => {
    const statusOf = (id: string) => (id === "j1" ? ("running" as const) : undefined);
    await act(() =>
      render(
        withApp(
          app,
          <JobStatusOf.Provider value={statusOf}>
            <RowList items={[{ ...call, intent: "Executando em segundo plano" } as Row]} tabId="tab-1" />
          </JobStatusOf.Provider>,
        ),
        host,
      ),
    );
    const head = host.querySelector("[data-row-id=b] .tool-head")!.textContent!.toLowerCase();
    expect(head.split("executando em segundo plano").length - 1).toBe(1);
    expect(host.querySelector("[data-row-id=b] .tool-intent")).toBeNull();
  });

  it("reads as done where no job is known", async () => {
    await show([call]);
    expect(badge()).toBe("concluída");
  });
});

describe("replies", () => {
  it("show the reasoning as the application object's thinking view says, and follow it", async () => {
    await show([{ kind: "assistant", id: "a", at: 0, text: "Pronto.", thinking: "Primeiro leio o arquivo.", streaming: false }]);
    const details = () => host.querySelector<HTMLDetailsElement>("[data-row-id=a] details.thinking")!;
    try {
      for (const view of ["min", "max", "peek"] as const) {
        await act(() => {
          app.thinkingView.value = view;
        });
        expect([details().dataset.view, details().open], view).toEqual([view, view !== "min"]);
      }
    } finally {
      app.thinkingView.value = "min";
    }
  });

  it("give each code block its copy button, which copies through the system clipboard", async () => {
    await show([{ kind: "assistant", id: "a", at: 0, text: "Assim:\n\n```\nmake\n```", streaming: false }]);
    // The module that adds them loads with the first code block.
    const button = () => host.querySelector<HTMLElement>("[data-row-id=a] .md pre > [data-action=copy-code]");
    await vi.waitFor(() => expect(button()?.textContent).toBe("Copiar"));
    const writeText = vi.fn(async (_text: string) => {});
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    try {
      button()!.click();
      await vi.waitFor(() => expect(button()!.textContent).toBe("Copiado"));
      expect(writeText).toHaveBeenCalledWith("make");
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
