import { describe, expect, it } from "vitest";
import { nextInside } from "../../src/design/focus-trap";

describe("the keyboard inside a dialog", () => {
  const [a, b, c] = ["a", "b", "c"].map((id) => ({ id }) as unknown as HTMLElement) as [HTMLElement, HTMLElement, HTMLElement];
  const items = [a, b, c];
  it.each([
    ["Tab on the last control goes round to the first", c, false, a],
    ["Shift+Tab on the first goes round to the last", a, true, c],
    ["Tab between controls is left to the page", a, false, null],
    ["Shift+Tab between controls is left to the page", c, true, null],
    ["Tab from outside comes to the first", null, false, a],
    ["Shift+Tab from outside comes to the last", null, true, c],
  ])("%s", (_what, at, back, to) => {
    expect(nextInside(items, at, back)).toBe(to);
  });

  it("has nowhere to go without controls", () => {
    expect(nextInside([], null, false)).toBeNull();
  });
});
