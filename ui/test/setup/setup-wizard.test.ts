import { describe, expect, it } from "vitest";
import { App } from "../../src/app/app";
import { readScan, SETUP_TEXTS } from "../../src/setup";
import { eachTestOnFakeTimers, installNative, settle } from "../native";
import { quietLog } from "../helpers";

// What the terminal agent's folder holds: one conversation already in the
// app, one new; one MCP server the app has, one new; two files.
const SCAN = {
  chats: [
    { path: "/h/.brel/agent/sessions/--w--/a.jsonl", id: "a", title: "Parser", cwd: "/w", updatedAt: 2, sizeBytes: 2048, subagents: 1, imported: false },
    { path: "/h/.brel/agent/sessions/--w--/b.jsonl", id: "b", title: "", cwd: "/w", updatedAt: 1, sizeBytes: 100, subagents: 0, imported: true },
  ],
  mcps: [
    { name: "docs", transport: "stdio", target: "npx -y docs", disabled: false, bundles: [], exists: false },
    { name: "old", transport: "http", target: "http://x", disabled: true, bundles: [], exists: true },
  ],
  files: [
    { id: "instructions:agent/AGENTS.md", kind: "instructions", label: "AGENTS.md", sizeBytes: 10, exists: false },
    { id: "skill:agent/skills/review", kind: "skill", label: "review", sizeBytes: 30, exists: false },
  ],
};

const FOUND = { done: false, appRoot: "/h/.kestrun", windows: { found: true, root: "/h/.brel", agentDir: "/h/.brel/agent" } };

eachTestOnFakeTimers();

async function bootWizard(commands: Record<string, unknown> = {}) {
  const native = installNative({ setup_status: FOUND, import_scan: SCAN, ...commands });
  const app = new App({ log: quietLog() });
  await app.initApp();
  expect(app.store.setup.value).toBeDefined();
  const wizard = app.wizard;
  await wizard.load();
  return { native, app, wizard };
}

describe("the first-run wizard", () => {
  it("chooses what the app lacks, imports it, shows each failure and ends setup with the summary", async () => {
    const { native, app, wizard } = await bootWizard({
      import_files: ({ choice }: Record<string, unknown>) => {
        const c = choice as { chats: string[]; mcps: string[]; files: string[] };
        return { done: [...c.chats, ...c.mcps, c.files[0]], failed: [{ id: c.files[1], error: "/h/.kestrun/agent/skills/review: Permission denied (os error 13)" }] };
      },
    });
    expect(wizard.step.value).toBe("choose");
    // Entries the app already holds start unchosen; the choice keeps the scan's order.
    expect(wizard.choice()).toEqual({
      chats: ["/h/.brel/agent/sessions/--w--/a.jsonl"],
      mcps: ["docs"],
      files: ["instructions:agent/AGENTS.md", "skill:agent/skills/review"],
    });
    expect(wizard.chosenSize("chats")).toBe(2048);
    expect(wizard.listState("chats")).toBe("some");
    await wizard.importChosen();
    expect(native.argsOf("import_files")).toEqual([{ choice: wizard.choice() }]);
    expect(wizard.step.value).toBe("result");
    expect(wizard.outcome.value?.failed).toEqual([{ kind: "files", id: "skill:agent/skills/review", label: "review", error: "/h/.kestrun/agent/skills/review: Permission denied (os error 13)" }]);
    const summary = "Importado do brel do terminal: 1 conversa, 1 servidor MCP, 1 arquivo; 1 falha.";
    expect(wizard.summary.value).toBe(summary);
    // Nothing ends setup before the user has read the result.
    expect(native.names()).not.toContain("setup_finish");
    await wizard.finish();
    await settle(3000);
    expect(native.argsOf("setup_finish")).toEqual([{ summary }]);
    expect(app.store.setup.value).toBeUndefined();
    expect(native.names()).toContain("sessions_list");
    expect(native.agents.map((a) => a.procId.split("-")[0]).sort()).toEqual(["control", "warm"]);
    app.dispose();
  });

  it.each([
    ["select-all on", true, { chats: 2, mcps: 2, files: 2 }, "all"],
    ["select-all off", false, { chats: 0, mcps: 0, files: 0 }, "none"],
  ] as const)("%s covers every entry, those already in the app included", async (_name, on, sizes, state) => {
    const { app, wizard } = await bootWizard();
    for (const kind of ["chats", "mcps", "files"] as const) {
      wizard.setAll(kind, on);
      expect(wizard.listState(kind)).toBe(state);
    }
    const c = wizard.choice();
    expect({ chats: c.chats.length, mcps: c.mcps.length, files: c.files.length }).toEqual(sizes);
    wizard.toggle("chats", SCAN.chats[1]!.path);
    expect(wizard.isSelected("chats", SCAN.chats[1]!.path)).toBe(!on);
    app.dispose();
  });

  it("Pular ends setup with the skip summary and imports nothing", async () => {
    const { native, app, wizard } = await bootWizard();
    await wizard.skip();
    await settle();
    expect(native.names()).not.toContain("import_files");
    expect(native.argsOf("setup_finish")).toEqual([{ summary: SETUP_TEXTS.skipSummary }]);
    expect(app.store.setup.value).toBeUndefined();
    app.dispose();
  });

  it("a failed import keeps the wizard open with the error, and a failed scan can be retried", async () => {
    const { native, app, wizard } = await bootWizard({ import_files: new Error("brel do Windows não encontrado") });
    await wizard.importChosen();
    expect(wizard.step.value).toBe("choose");
    expect(wizard.importError.value).toBe("A importação falhou: brel do Windows não encontrado");
    expect(native.names()).not.toContain("setup_finish");
    expect(app.store.setup.value).toBeDefined();

    native.table.import_scan = new Error("task failed");
    await wizard.load();
    expect(wizard.scanError.value).toBe("task failed");
    expect(wizard.scan.value).toEqual({ chats: [], mcps: [], files: [] });
    native.table.import_scan = SCAN;
    await wizard.load();
    expect(wizard.scanError.value).toBeUndefined();
    expect(wizard.scan.value?.chats).toHaveLength(2);
    app.dispose();
  });

  it("reads the scan leniently: entries without their id are left out", () => {
    const scan = readScan({ chats: [{ id: "x" }, { path: "/p", sizeBytes: -1, imported: "yes" }], mcps: [{}, "docs"], files: [{ id: "f", detail: "" }] });
    expect(scan.chats).toEqual([{ path: "/p", id: "", title: "", cwd: "", updatedAt: 0, sizeBytes: 0, subagents: 0, imported: false }]);
    expect(scan.mcps).toEqual([]);
    expect(scan.files).toEqual([{ id: "f", kind: "", label: "f", sizeBytes: 0, exists: false }]);
    expect(readScan(null)).toEqual({ chats: [], mcps: [], files: [] });
  });
});
