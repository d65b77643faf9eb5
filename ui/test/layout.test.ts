import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { ESLint } from "eslint";
import { beforeAll, describe, expect, it } from "vitest";
import { COMMAND_NAMES } from "../src/platform/commands";

const ui = resolve(dirname(fileURLToPath(import.meta.url)), "..");

describe("the command catalogue", () => {
  it("names exactly the commands of the native table", () => {
    const table = readFileSync(resolve(ui, "../src/commands/table.hpp"), "utf8");
    const native = [...table.matchAll(/\{\s*"([a-z0-9_]+)"\s*,/g)].map((m) => m[1]!);
    const count = /kCommandCount\s*=\s*(\d+)/.exec(table)?.[1];
    expect(native).toHaveLength(Number(count));
    expect(new Set(native).size).toBe(native.length);
    expect([...native].sort()).toEqual([...COMMAND_NAMES].sort());
  });
});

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
