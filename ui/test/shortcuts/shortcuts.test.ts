import { describe, expect, it } from "vitest";
import { neighbourTab, windowShortcut, type KeyPlace, type ShortcutKey } from "../../src/shortcuts/keys";

const key = (key: string, mods: Partial<ShortcutKey> = {}): ShortcutKey => ({
  key,
  code: /^[a-z]$/i.test(key) ? `Key${key.toUpperCase()}` : undefined,
  ctrlKey: true,
  shiftKey: false,
  altKey: false,
  metaKey: false,
  ...mods,
});

describe("window shortcuts", () => {
  it.each<[string, ShortcutKey, KeyPlace, string | null]>([
    ["Ctrl+T", key("t"), "page", "newConversation"],
    ["Ctrl+W", key("w"), "page", "closeTab"],
    ["Ctrl+L", key("l"), "page", "focusComposer"],
    ["Ctrl+Tab", key("Tab"), "page", "nextTab"],
    ["Ctrl+Shift+Tab", key("Tab", { shiftKey: true }), "page", "previousTab"],
    ["Ctrl+W on another layout's letter", { ...key("z"), code: "KeyW" }, "page", "closeTab"],
    ["Ctrl+Shift+Tab named as another key", { ...key("Unidentified", { shiftKey: true }), code: "Tab" }, "page", "previousTab"],
    ["Ctrl+Tab in a terminal", key("Tab"), "terminal", "nextTab"],
    ["Ctrl+Shift+Tab in a terminal", key("Tab", { shiftKey: true }), "terminal", "previousTab"],
    ["Ctrl+W in a terminal (the shell's)", key("w"), "terminal", null],
    ["Ctrl+L in a terminal (the shell's)", key("l"), "terminal", null],
    ["a key the editor took", key("l", { defaultPrevented: true }), "page", null],
    ["Ctrl+Shift+T", key("T", { shiftKey: true }), "page", null],
    ["Ctrl+Alt+W", key("w", { altKey: true }), "page", null],
    ["W alone", key("w", { ctrlKey: false }), "page", null],
    ["Tab alone", key("Tab", { ctrlKey: false }), "page", null],
  ])("%s", (_name, e, place, action) => {
    expect(windowShortcut(e, place)).toBe(action);
  });

  it("steps through the tabs going round, and has nowhere to go with one tab", () => {
    expect(neighbourTab(["a", "b", "c"], "c", 1)).toBe("a");
    expect(neighbourTab(["a", "b", "c"], "a", -1)).toBe("c");
    expect(neighbourTab(["a", "b", "c"], "a", 1)).toBe("b");
    expect(neighbourTab(["a", "b"], null, -1)).toBe("b");
    expect(neighbourTab(["a"], "a", 1)).toBeUndefined();
    expect(neighbourTab([], null, 1)).toBeUndefined();
  });
});
