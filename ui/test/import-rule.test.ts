// The import rule (scripts/check-imports.mjs) must pass the real tree and
// refuse each planted upward import and cycle in a small one.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { checkImports } from "../scripts/check-imports.mjs";

type Check = (src: string, layers?: string[][]) => { offences: string[] };
const check = checkImports as Check;
const LAYERS = [["platform"], ["state"], ["engine"], ["app"], ["views"]];
let dir: string | undefined;

function tree(files: Record<string, string>): string {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "import-rule-"));
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), text);
  }
  return dir;
}

const CLEAN = {
  "platform/bridge.ts": "export const call = 1;\n",
  "state/store.ts": 'import { call } from "../platform/bridge";\nexport const store = call;\n',
  "engine/pool.ts": 'import type { store } from "../state/store";\nexport type Pool = typeof store;\n',
  "app/app.ts": 'import { store } from "../state/store";\nimport type { Pool } from "../engine/pool";\nexport const app: Pool = store;\n',
  "views/view.tsx": 'import { app } from "../app/app";\nexport const view = () => import("../engine/pool").then(() => app);\n',
};

afterEach(() => {
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  dir = undefined;
});

describe("the import rule", () => {
  it("passes the interface's own tree", () => {
    expect(check(path.join(__dirname, "..", "src")).offences).toEqual([]);
  });

  it("passes a tree that keeps to its layers", () => {
    expect(check(tree(CLEAN), LAYERS).offences).toEqual([]);
  });

  const planted: [string, string, string, RegExp][] = [
    ["an upward import", "state/store.ts", 'import { app } from "../app/app";\n', /state\/store\.ts: state may not import app/],
    ["an upward type import", "platform/bridge.ts", 'import type { Pool } from "../engine/pool";\n', /platform may not import engine/],
    ["a dynamic upward import", "engine/pool.ts", 'export const later = () => import("../views/view");\n', /engine may not import views/],
    ["an import between folders of one layer", "engine/pool.ts", 'import "../other/x";\n', /other.*no layer|engine may not import other/],
    ["a cycle inside one folder", "state/store.ts", 'import "./tab";\n', /import cycle: state\/(store|tab)\.ts -> state\/(tab|store)\.ts/],
    ["an import of no file", "views/view.tsx", 'import "../app/gone";\n', /views\/view\.tsx: imports "..\/app\/gone", which is no file/],
  ];
  it.each(planted)("refuses %s", (_what, file, line, offence) => {
    const files: Record<string, string> = { ...CLEAN, [file]: line + CLEAN[file as keyof typeof CLEAN] };
    if (file === "engine/pool.ts" && line.includes("other")) files["other/x.ts"] = "export {};\n";
    if (line.includes("./tab")) files["state/tab.ts"] = 'import "./store";\n';
    const { offences } = check(tree(files), LAYERS);
    expect(offences.join("\n")).toMatch(offence);
  });
});
