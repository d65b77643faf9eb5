import { describe, expect, it } from "vitest";
import { plainTitle } from "../../src/views/format";
import { CONV_VIEW_TEXTS } from "../../src/views/conversation/texts";
import { SETUP_TEXTS } from "../../src/setup/texts";
import { NOTIFY_TEXTS } from "../../src/notify/texts";
import { SETTINGS_TEXTS } from "../../src/settings/texts";
import { SHORTCUT_TEXTS } from "../../src/shortcuts/texts";

describe("titles as tabs and the list show them", () => {
  it.each([
    ["rode `make lint`", "rode make lint"],
    ["```ts bloco```", "ts bloco"],
    ["sem marcas", "sem marcas"],
  ])("%s", (title, shown) => {
    expect(plainTitle(title)).toBe(shown);
  });
});

describe("wording", () => {
  it("names the sub-agents one way only, as the notifications do", () => {
    const all = JSON.stringify([CONV_VIEW_TEXTS, SETUP_TEXTS.subagents(1), SETUP_TEXTS.subagents(2), NOTIFY_TEXTS]);
    expect(all).not.toMatch(/sub-agente/i);
    expect(CONV_VIEW_TEXTS.subagentsOf(1)).toBe("Subagentes (1)");
  });

  it("reads a finished task's duration as time taken, not a time to come", () => {
    expect(NOTIFY_TEXTS.took("6s")).toBe("levou 6s");
  });

  it("gives the update check one name", () => {
    expect(JSON.stringify(SETTINGS_TEXTS)).not.toContain("Verificar agora");
  });

  it.each([
    ["the way out of the editor", "Esc, depois Tab"],
    ["the editor's save", "Ctrl+S"],
    ["the editor's search", "Ctrl+F"],
  ])("lists %s: %s", (_what, keys) => {
    expect(SHORTCUT_TEXTS.list.some(([k, what]) => k === keys && /editor/.test(what))).toBe(true);
  });
});
