// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { ListPicker, placeList } from "../../src/design/list-picker";
import { thinkingChoices } from "../../src/engine/thinking-levels";

const CHOICES = thinkingChoices(undefined, undefined);
let root: HTMLElement;
let chosen: string[];

async function show(value: string, choices = CHOICES) {
  await act(() => render(<ListPicker label="Raciocínio" placeholder="Raciocínio" value={value} choices={choices} onChoose={(v) => chosen.push(v)} />, root));
}
const button = () => root.querySelector<HTMLButtonElement>("button[aria-haspopup=listbox]")!;
const list = () => root.querySelector<HTMLElement>("[role=listbox]")!;
const active = () => list().getAttribute("aria-activedescendant") && root.querySelector(`#${list().getAttribute("aria-activedescendant")}`)?.textContent;
async function key(on: HTMLElement, k: string) {
  await act(() => {
    on.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
  });
}

const rect = (top: number, left: number, width: number, height: number) => ({ top, left, width, height, bottom: top + height, right: left + width, x: left, y: top, toJSON: () => ({}) }) as DOMRect;

beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
  chosen = [];
});
afterEach(() => {
  render(null, root);
  root.remove();
  vi.restoreAllMocks();
});

describe("the page-drawn list", () => {
  it("shows every level under its Portuguese name, an unknown one under its own, and the current one on the button", async () => {
    await show("turbo", thinkingChoices(undefined, "turbo"));
    expect(Array.from(root.querySelectorAll("[role=option]")).map((o) => o.textContent)).toEqual(["Desligado", "Mínimo", "Baixo", "Médio", "Alto", "Muito alto", "Máximo", "turbo"]);
    expect(button().textContent).toBe("turbo");
    // Its name holds the visible text after the list's own.
    const name = button()
      .getAttribute("aria-labelledby")!
      .split(" ")
      .map((id) => root.querySelector(`#${id}`)!.textContent)
      .join(" ");
    expect(name).toBe("Raciocínio turbo");
    expect(list().hidden).toBe(true);
    await show("", CHOICES);
    expect(button().textContent).toBe("Raciocínio");
  });

  it("is worked from the keyboard: arrows, Home/End, Enter and Space choose, Esc gives the focus back", async () => {
    await show("medium");
    button().focus();
    await key(button(), "ArrowDown");
    expect(list().hidden).toBe(false);
    expect(button().getAttribute("aria-expanded")).toBe("true");
    expect(document.activeElement).toBe(list());
    expect(active()).toBe("Médio");
    await key(list(), "ArrowDown");
    expect(active()).toBe("Alto");
    await key(list(), "End");
    expect(active()).toBe("Máximo");
    await key(list(), "ArrowDown");
    expect(active()).toBe("Máximo");
    await key(list(), "Home");
    expect(active()).toBe("Desligado");
    await key(list(), "ArrowUp");
    expect(active()).toBe("Desligado");

    // Esc: nothing chosen, the list shut, the focus on the button, and the key kept from the window.
    const around = vi.fn();
    document.addEventListener("keydown", around);
    await key(list(), "Escape");
    document.removeEventListener("keydown", around);
    expect(around).not.toHaveBeenCalled();
    expect(list().hidden).toBe(true);
    expect(document.activeElement).toBe(button());
    expect(chosen).toEqual([]);

    await key(button(), "Enter");
    await key(list(), "End");
    await key(list(), "Enter");
    expect(chosen).toEqual(["max"]);
    expect(list().hidden).toBe(true);
    expect(document.activeElement).toBe(button());

    await key(button(), " ");
    await key(list(), "ArrowUp");
    await key(list(), " ");
    expect(chosen).toEqual(["max", "low"]);
  });

  it("shuts on Tab and leaves the key to the page, so the focus moves on from the list", async () => {
    await show("medium");
    button().focus();
    await key(button(), "Enter");
    const tab = new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true });
    await act(() => void list().dispatchEvent(tab));
    expect(tab.defaultPrevented).toBe(false);
    expect(list().hidden).toBe(true);
    expect(chosen).toEqual([]);
  });

  it("keeps every key of a burst that comes before the list is drawn again", async () => {
    await show("off");
    await key(button(), "Enter");
    await act(() => {
      for (const k of ["ArrowDown", "ArrowDown", "ArrowDown", "Enter"]) list().dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
    });
    expect(chosen).toEqual(["medium"]);
  });

  it("leaves the keys' highlight to a pointer resting on the list, and follows one that moves", async () => {
    await show("max");
    await key(button(), "Enter");
    const maximo = root.querySelector("[data-value=max]")!;
    const move = (x: number) => act(() => void maximo.dispatchEvent(new MouseEvent("mousemove", { bubbles: true, screenX: x, screenY: 10 })));
    await move(5);
    await key(list(), "Home");
    await move(5);
    expect(active()).toBe("Desligado");
    await move(9);
    expect(active()).toBe("Máximo");
  });

  it("chooses with a click, and choosing the current level sends nothing", async () => {
    await show("low");
    await act(() => button().click());
    await act(() => (root.querySelector("[data-value=xhigh]") as HTMLElement).click());
    expect(chosen).toEqual(["xhigh"]);
    await act(() => button().click());
    await act(() => (root.querySelector("[data-value=low]") as HTMLElement).click());
    expect(chosen).toEqual(["xhigh"]);
  });

  it("opens upward, inside the window, when its button sits near the bottom", async () => {
    vi.spyOn(window, "innerHeight", "get").mockReturnValue(700);
    vi.spyOn(window, "innerWidth", "get").mockReturnValue(1100);
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      return this.matches("[role=listbox]") ? rect(0, 0, 140, 230) : rect(660, 1040, 90, 28);
    });
    await show("medium");
    await act(() => button().click());
    expect(list().dataset.placement).toBe("up");
    const top = parseFloat(list().style.top);
    const left = parseFloat(list().style.left);
    expect(top + 230).toBeLessThanOrEqual(660);
    expect(top).toBeGreaterThanOrEqual(0);
    expect(left + 140).toBeLessThanOrEqual(1100);
    expect(list().style.visibility).not.toBe("hidden");
  });

  it.each([
    ["room below: downward", rect(100, 10, 90, 28), { width: 140, height: 230 }, { width: 800, height: 600 }, { upward: false, top: 132, maxHeight: 230 }],
    ["no room below: upward", rect(560, 10, 90, 28), { width: 140, height: 230 }, { width: 800, height: 600 }, { upward: true, top: 326, maxHeight: 230 }],
    ["room on neither side: the larger, shortened", rect(100, 10, 90, 28), { width: 140, height: 600 }, { width: 800, height: 300 }, { upward: false, top: 132, maxHeight: 164 }],
    ["at the right edge: pulled left", rect(100, 760, 90, 28), { width: 140, height: 100 }, { width: 800, height: 600 }, { upward: false, left: 656 }],
  ])("places the list: %s", (_what, anchor, size, view, expected) => {
    const placed = placeList(anchor, size, view);
    expect(placed).toMatchObject(expected);
    expect(placed.top).toBeGreaterThanOrEqual(0);
    expect(placed.top + placed.maxHeight).toBeLessThanOrEqual(view.height);
    expect(placed.left + size.width).toBeLessThanOrEqual(view.width);
  });
});

describe("the list's tooltip", () => {
  it("the button's tooltip names the list while shut and is gone while the list is open, so it covers no entry", async () => {
    await show("medium");
    expect(button().getAttribute("title")).toBe("Raciocínio");
    await act(() => button().click());
    expect(list().hidden).toBe(false);
    expect(button().getAttribute("title") ?? "").toBe("");
    await key(list(), "Escape");
    expect(button().getAttribute("title")).toBe("Raciocínio");
  });
});
