// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { App } from "../../src/app/app";
import { newTab, type ConversationTab } from "../../src/state/tab";
import { Composer } from "../../src/views/conversation/composer";
import { useApp } from "../../src/views/app-context";
import { quietLog } from "../helpers";
import { withApp } from "../with-app";

let root: HTMLElement;
let app: App;
let conv: {
  send: ReturnType<typeof vi.fn>;
  request: ReturnType<typeof vi.fn>;
  editLast: ReturnType<typeof vi.fn>;
  commands: ReturnType<typeof vi.fn>;
  lastUserText: ReturnType<typeof vi.fn>;
};

function tab(patch: Partial<ConversationTab> = {}): ConversationTab {
  return { ...newTab({ id: "t1", area: "code", cwd: "/home/u/p" }).state.value, ...patch };
}

async function show(t: ConversationTab) {
  await act(() => render(withApp(app, <Composer tab={t} />), root));
}

const box = () => root.querySelector("textarea")!;
async function type(text: string) {
  await act(() => {
    box().value = text;
    box().dispatchEvent(new Event("input", { bubbles: true }));
  });
}
async function key(k: string, init: KeyboardEventInit = {}) {
  await act(() => {
    box().dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init }));
  });
}
async function flush() {
  for (let i = 0; i < 5; i++) await act(async () => Promise.resolve());
}

beforeEach(() => {
  root = document.body.appendChild(document.createElement("div"));
  app = new App({ log: quietLog() });
  conv = {
    send: vi.fn(async () => undefined),
    request: vi.fn(async () => null),
    editLast: vi.fn(async () => "sent"),
    commands: vi.fn(async () => [
      { name: "compact", aliases: [], description: "Resume a conversa" },
      { name: "model", aliases: ["m"], description: "Troca o modelo" },
    ]),
    lastUserText: vi.fn(() => "a pergunta anterior"),
  };
  Object.assign(app.conversations, conv);
});
afterEach(() => {
  render(null, root);
  root.remove();
  app.dispose();
});

describe("the composer", () => {
  it("sends the box's text with Enter and empties it; a send that fails puts the text back", async () => {
    await show(tab());
    await type("  corrija o teste  ");
    await key("Enter");
    expect(conv.send).toHaveBeenCalledWith("t1", "corrija o teste", []);
    expect(box().value).toBe("");

    conv.send.mockRejectedValueOnce(new Error("engine gone"));
    await type("de novo");
    await key("Enter");
    await flush();
    expect(box().value).toBe("de novo");
  });

  it.each([
    ["Enter steers the running turn", {}, "steer"],
    ["Alt+Enter queues for after it", { altKey: true }, "follow_up"],
  ])("while a turn runs, %s", async (_name, mods, requestType) => {
    await show(tab({ status: "running" }));
    await type("mais isto");
    await key("Enter", mods);
    expect(conv.request).toHaveBeenCalledWith("t1", requestType, { message: "mais isto" });
    expect(conv.send).not.toHaveBeenCalled();
  });

  it("Esc stops the turn, and the queued texts a stop left unsent come back after what is typed", async () => {
    const stop = vi.fn(async () => undefined);
    const takeReturned = vi.fn(() => ["não me perca", "nem eu"]);
    Object.assign(app.conversations, { stop, takeReturned });
    await show(tab({ status: "running", queue: { steering: [], followUp: ["não me perca", "nem eu"] } }));
    await type("já digitado");
    await key("Escape");
    expect(stop).toHaveBeenCalledWith("t1");
    await show(tab({ status: "idle", returned: ["não me perca", "nem eu"] }));
    expect(takeReturned).toHaveBeenCalledTimes(1);
    expect(box().value).toBe("já digitado\n\nnão me perca\n\nnem eu");
  });

  it("opens the / menu with the agent's commands, walks it with the arrows and picks with Enter", async () => {
    await show(tab());
    await type("/");
    await flush();
    const items = () => Array.from(root.querySelectorAll<HTMLElement>(".command-item"), (b) => b.dataset.command);
    expect(items()).toEqual(["compact", "model"]);
    await key("ArrowDown");
    await key("Enter");
    expect(box().value).toBe("/model ");
    expect(conv.send).not.toHaveBeenCalled();
    // Esc closes the menu; the text stays.
    await type("/c");
    await key("Escape");
    expect(root.querySelector(".command-menu")).toBeNull();
    expect(box().value).toBe("/c");
  });

  it("edits the last message from ↑ in an empty box and sends the edit in its place", async () => {
    await show(tab({ items: [{ kind: "user", id: "u1", at: 1, text: "a pergunta anterior" }] }));
    await key("ArrowUp");
    expect(box().value).toBe("a pergunta anterior");
    expect(root.querySelector(".composer-editing")).not.toBeNull();
    await type("a pergunta corrigida");
    await key("Enter");
    await flush();
    expect(conv.editLast).toHaveBeenCalledWith("t1", "a pergunta corrigida", []);
    expect(root.querySelector(".composer-editing")).toBeNull();
  });
});

describe("useApp", () => {
  it("refuses a view rendered outside the provider", () => {
    function Probe() {
      useApp();
      return null;
    }
    expect(() => render(<Probe />, root)).toThrow("outside its AppProvider");
  });
});
