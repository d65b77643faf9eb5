import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { ESLint } from "eslint";
import { beforeAll, describe, expect, it } from "vitest";

const ui = resolve(dirname(fileURLToPath(import.meta.url)), "..");

// Loading the lint configuration and its plugins takes seconds on a busy machine.
describe("the views' lint rule", { timeout: 60_000 }, () => {
  const eslint = new ESLint({ cwd: ui });
  const lint = async (code: string, filePath = "src/views/chrome/planted.tsx") => {
    const [result] = await eslint.lintText(code, { filePath });
    return result!.messages.map((m) => m.ruleId);
  };
  beforeAll(() => lint(""), 60_000);

  it.each([
    ["the bridge", 'import { invoke } from "../../platform/bridge";\nvoid invoke("plugin:window|close");\n'],
    ["the command catalogue", 'import { call } from "../../platform/commands";\nvoid call("logs_dir");\n'],
    ["the native events", 'import { onEvent } from "../../platform/events";\nvoid onEvent("voice:level", () => {});\n'],
    ["the platform's index", 'import { invoke } from "../../platform";\nvoid invoke("x");\n'],
    ["a re-export", 'export { invoke } from "../../platform/bridge";\n'],
    ["a dynamic import", 'void import("../../platform/bridge");\n'],
    ["the injected object", 'void window.__KESTRUN__?.invoke("x");\n'],
  ])("stops a view from reaching %s", async (_what, code) => {
    expect((await lint(code)).length).toBeGreaterThan(0);
  });

  it.each([
    ["a platform wrapper", 'import { openUrl } from "../../platform/opener";\nvoid openUrl("https://a.test");\n'],
    ["a type of the catalogue", 'import type { SessionSummary } from "../../platform/commands";\nexport const list: SessionSummary[] = [];\n'],
  ])("lets a view use %s", async (_what, code) => {
    expect(await lint(code)).toEqual([]);
  });

  it("leaves engines free to call the bridge", async () => {
    expect(await lint('import { invoke } from "../platform/bridge";\nvoid invoke("x");\n', "src/engine/planted.ts")).toEqual([]);
  });
});
