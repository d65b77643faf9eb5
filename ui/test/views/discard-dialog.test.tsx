// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { DiscardDialogHost } from "../../src/views/chrome/discard-dialog";
import { addCloseGuard, askDiscard, confirmClose } from "../../src/state/close-guard";

let root: HTMLElement;
let before: HTMLButtonElement;

beforeEach(() => {
  before = document.createElement("button");
  before.textContent = "fechar aba";
  document.body.appendChild(before);
  before.focus();
  root = document.createElement("div");
  document.body.appendChild(root);
  act(() => render(<DiscardDialogHost />, root));
});

afterEach(() => {
  act(() => render(null, root));
  document.body.innerHTML = "";
});

const dialog = () => document.querySelector<HTMLElement>("[data-dialog=discard]");
const button = (answer: string) => document.querySelector<HTMLButtonElement>(`[data-dialog=discard] [data-answer=${answer}]`)!;
const flush = () => act(async () => {});

function press(key: string, shiftKey = false) {
  const e = new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true });
  (document.activeElement ?? document.body).dispatchEvent(e);
  return e;
}

describe("the question before unsaved edits are lost", () => {
  it("is the window's own dialog, its buttons naming the action, the safe one focused", async () => {
    let answer: boolean | undefined;
    act(() => void askDiscard("Há edições não salvas. Descartá-las?").then((a) => (answer = a)));
    await flush();
    expect(dialog()?.getAttribute("role")).toBe("alertdialog");
    expect(dialog()?.getAttribute("aria-modal")).toBe("true");
    expect(dialog()?.textContent).toContain("Há edições não salvas. Descartá-las?");
    expect(button("keep").textContent).toBe("Continuar editando");
    expect(button("discard").textContent).toBe("Descartar alterações");
    expect(document.activeElement).toBe(button("keep"));
    expect(answer).toBeUndefined();
    act(() => button("keep").click());
    await flush();
  });

  it.each([
    ["Descartar alterações", (): void => button("discard").click(), true],
    ["Continuar editando", (): void => button("keep").click(), false],
    ["Esc", (): void => void press("Escape"), false],
  ])("answers by %s, goes away and gives the keyboard back", async (_how, answerIt, expected) => {
    let answer: boolean | undefined;
    act(() => void askDiscard("perder?").then((a) => (answer = a)));
    await flush();
    act(() => answerIt());
    await flush();
    expect(answer).toBe(expected);
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(before);
  });

  it("keeps Tab and Shift+Tab inside", async () => {
    act(() => void askDiscard("perder?"));
    await flush();
    expect(press("Tab").defaultPrevented).toBe(false); // keep -> discard is the page's own move
    button("discard").focus();
    expect(press("Tab").defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(button("keep"));
    expect(press("Tab", true).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(button("discard"));
    act(() => button("keep").click());
    await flush();
  });

  it("closes the window only after the dialog's answer, and asks one question at a time", async () => {
    const remove = addCloseGuard(() => true, "fechar e perder?");
    let closing: boolean | undefined;
    act(() => void confirmClose().then((c) => (closing = c)));
    let second: boolean | undefined;
    act(() => void askDiscard("outra?").then((a) => (second = a)));
    await flush();
    expect(dialog()?.textContent).toContain("fechar e perder?");
    expect(closing).toBeUndefined();
    act(() => button("keep").click());
    await flush();
    expect(closing).toBe(false);
    expect(dialog()?.textContent).toContain("outra?");
    act(() => button("discard").click());
    await flush();
    expect(second).toBe(true);
    remove();
  });
});
