// The agent extensions that tool installation writes (src/tools/extensions),
// with the program path written in the way the installer does it, compiled
// with TypeScript and run under node against a stand-in of the agent's
// extension interface and stand-in rtk and graft programs.
import { execFile, execFileSync } from "node:child_process";
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import ts from "typescript";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// These compile TypeScript and start node processes: on a busy machine that
// takes longer than the default limit.
vi.setConfig({ testTimeout: 30_000 });

const here = dirname(fileURLToPath(import.meta.url));
const sources = resolve(here, "../../src/tools/extensions");
const RTK_TS = join(sources, "rtk.ts");
const GRAFT_TS = join(sources, "graft-hooks.ts");

interface ExecResult {
  code: number | null;
  killed: boolean;
  stdout: string;
}
type Handler = (event: unknown, ctx: unknown) => unknown;

// The agent's side: exec runs a program, on() keeps the handlers.
function fakeAgent() {
  const handlers = new Map<string, Handler>();
  const api = {
    exec: (program: string, args: string[], options?: { timeout?: number; signal?: AbortSignal }) =>
      new Promise<ExecResult>((done) => {
        execFile(program, args, { encoding: "utf8", timeout: options?.timeout, signal: options?.signal }, (error, stdout) => {
          if (!error) return done({ code: 0, killed: false, stdout });
          const code = typeof error.code === "number" ? error.code : null;
          done({ code, killed: error.killed ?? false, stdout: stdout ?? "" });
        });
      }),
    on: (name: string, handler: Handler) => handlers.set(name, handler),
  };
  return { api, handlers };
}

let scratch: string;
let loaded = 0;

// The extension text with the program path in place of the quoted marker (as
// the installer writes it), compiled and loaded as a module.
async function load(source: string, marker: string, program: string) {
  const text = readFileSync(source, "utf8").split(`"${marker}"`).join(JSON.stringify(program));
  const js = ts.transpileModule(text, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  }).outputText;
  const file = join(scratch, `extension-${++loaded}.mjs`);
  writeFileSync(file, js);
  const module = (await import(pathToFileURL(file).href)) as { default: (api: unknown) => unknown };
  return module.default;
}

function script(path: string, body: string) {
  writeFileSync(path, `#!/bin/sh\n${body}`);
  chmodSync(path, 0o755);
}

function lines(path: string): string[] {
  return existsSync(path)
    ? readFileSync(path, "utf8")
        .split("\n")
        .filter((l) => l !== "")
    : [];
}

async function waitFor(check: () => boolean) {
  const deadline = Date.now() + 10_000;
  while (!check()) {
    if (Date.now() > deadline) throw new Error("timed out waiting");
    await new Promise((r) => setTimeout(r, 20));
  }
}

const savedEnv = { ...process.env };

beforeEach(() => {
  // A quote in the folder name: the single-quoted path must survive it.
  scratch = mkdtempSync(join(tmpdir(), "kestrun it's-"));
});

afterEach(() => {
  process.env = { ...savedEnv };
  vi.restoreAllMocks();
  rmSync(scratch, { recursive: true, force: true });
});

describe("the extension sources", () => {
  it("type-check as strict TypeScript", () => {
    const program = ts.createProgram([RTK_TS, GRAFT_TS], {
      strict: true,
      noEmit: true,
      target: ts.ScriptTarget.ES2022,
      module: ts.ModuleKind.ESNext,
      moduleResolution: ts.ModuleResolutionKind.Bundler,
      lib: ["lib.es2022.d.ts"],
      types: ["node"],
      typeRoots: [resolve(here, "../node_modules/@types")],
      skipLibCheck: true,
    });
    const problems = ts.getPreEmitDiagnostics(program).map((d) => ts.flattenDiagnosticMessageText(d.messageText, "\n"));
    expect(problems).toEqual([]);
  }, 60_000);

  it("hold each marker once, quoted", () => {
    for (const [file, marker] of [
      [RTK_TS, "__KESTRUN_RTK__"],
      [GRAFT_TS, "__KESTRUN_GRAFT__"],
    ] as const) {
      expect(readFileSync(file, "utf8").split(`"${marker}"`).length).toBe(2);
    }
  });
});

describe("the rtk extension", () => {
  let rtk: string;

  // rewrite: ls -> exit 0, git status -> exit 3, cargo -> error (2), else 1.
  beforeEach(() => {
    rtk = join(scratch, "rtk");
    script(
      rtk,
      `dir=$(dirname "$0")
case "$1" in
  --version) echo "rtk $(cat "$dir/version")" ;;
  rewrite)
    printf '%s\\n' "$2" >> "$dir/calls"
    case "$2" in
      ls*) echo "rtk ls -la"; exit 0 ;;
      "git status"*) echo "  rtk git status  "; exit 3 ;;
      cargo*) echo "rtk cargo"; exit 2 ;;
      *) exit 1 ;;
    esac ;;
esac
`,
    );
  });

  async function start(version: string) {
    writeFileSync(join(scratch, "version"), version);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { api, handlers } = fakeAgent();
    await (
      await load(RTK_TS, "__KESTRUN_RTK__", rtk)
    )(api);
    return { handler: handlers.get("tool_call"), warn };
  }

  it("turns itself off for versions without the rewrite command", async () => {
    const cases: Array<[string, boolean]> = [
      ["0.22.9", false],
      ["0.23.0", true],
      ["1.1.0", true],
      ["dev", true],
    ];
    for (const [version, on] of cases) {
      const { handler, warn } = await start(version);
      expect(handler !== undefined, version).toBe(on);
      if (!on) expect(warn).toHaveBeenCalledWith(`[rtk] versão antiga (rtk ${version}) — extensão desligada`);
      vi.restoreAllMocks();
    }
  });

  it("turns itself off when the program does not answer", async () => {
    rtk = join(scratch, "missing");
    const { handler, warn } = await start("1.1.0");
    expect(handler).toBeUndefined();
    expect(warn).toHaveBeenCalledWith(`[rtk] ${rtk} não respondeu — extensão desligada`);
  });

  it("rewrites bash commands to the program's own path", async () => {
    const { handler } = await start("1.1.0");
    const quoted = `'${rtk.replaceAll("'", `'\\''`)}'`;
    const cases: Array<[string, unknown, unknown]> = [
      ["bash", "ls", `${quoted} ls -la`],
      ["bash", "git status", `${quoted} git status`],
      ["bash", "make", "make"],
      ["bash", "cargo build", "cargo build"],
      ["bash", "rtk ls", "rtk ls"],
      ["bash", "   ", "   "],
      ["bash", 42, 42],
      ["read", "ls", "ls"],
    ];
    for (const [toolName, command, expected] of cases) {
      const event = { toolName, input: { command } };
      await handler!(event, { signal: new AbortController().signal });
      expect(event.input.command, String(command)).toEqual(expected);
    }
    // Only the candidates reached the program.
    expect(lines(join(scratch, "calls"))).toEqual(["ls", "git status", "make", "cargo build"]);

    // The shell runs the quoted path as the program.
    const out = execFileSync("sh", ["-c", `${quoted} --version`], { encoding: "utf8" });
    expect(out.trim()).toBe("rtk 1.1.0");
  });

  it("leaves commands alone under RTK_DISABLED=1", async () => {
    const { handler } = await start("1.1.0");
    process.env.RTK_DISABLED = "1";
    const event = { toolName: "bash", input: { command: "ls" } };
    await handler!(event, {});
    expect(event.input.command).toBe("ls");
    expect(lines(join(scratch, "calls"))).toEqual([]);
  });
});

describe("the graft extension", () => {
  let graft: string;

  // status reads a file; stats starts the "daemon" (slowly); hooks answer
  // with a context of their own kind.
  beforeEach(() => {
    graft = join(scratch, "graft");
    script(
      graft,
      `dir=$(dirname "$0")
printf '%s\\n' "$*" >> "$dir/calls"
case "$1" in
  status) cat "$dir/status" 2>/dev/null ;;
  stats) sleep 1; echo '{"daemon": "running"}' > "$dir/status" ;;
  hook)
    cat >> "$dir/inputs"; echo >> "$dir/inputs"
    echo "{\\"hookSpecificOutput\\":{\\"additionalContext\\":\\"$2 context\\"}}" ;;
esac
`,
    );
  });

  async function start() {
    const { api, handlers } = fakeAgent();
    await (
      await load(GRAFT_TS, "__KESTRUN_GRAFT__", graft)
    )(api);
    const turn = (prompt: string, reason = "prompt") => handlers.get("before_agent_start")!({ reason, prompt }, { cwd: "/work/project" });
    return { turn, sessionStart: () => handlers.get("session_start")!({}, {}) };
  }

  const calls = () => lines(join(scratch, "calls"));

  it("adds the session context to the first prompt turn of a session only", async () => {
    writeFileSync(join(scratch, "status"), '{"daemon":  "running"}');
    const { turn, sessionStart } = await start();
    expect(turn("hello")).toEqual({
      customType: "graft-context",
      content: "session-start context\n\nprompt context",
      display: false,
    });
    expect(turn("again")).toEqual({ customType: "graft-context", content: "prompt context", display: false });
    expect(turn("", "continue")).toBeUndefined();
    sessionStart();
    expect((turn("new session") as { content: string }).content).toBe("session-start context\n\nprompt context");

    expect(calls().filter((c) => c === "stats")).toEqual([]);
    const inputs = lines(join(scratch, "inputs")).map((l) => JSON.parse(l) as Record<string, string>);
    expect(inputs[0]).toEqual({ cwd: "/work/project", hook_event_name: "SessionStart" });
    expect(inputs[1]).toEqual({ cwd: "/work/project", prompt: "hello", hook_event_name: "UserPromptSubmit" });
  });

  it("still starts the daemon, once, with the hooks off", async () => {
    process.env.GRAFT_HOOKS = "0";
    const { turn } = await start();
    expect(turn("hello")).toBeUndefined();
    expect(turn("again")).toBeUndefined();
    await waitFor(() => existsSync(join(scratch, "status")));
    // The second turn came while the first starter ran: no second start.
    expect(calls().filter((c) => c === "stats")).toEqual(["stats"]);
    expect(calls().filter((c) => c.startsWith("hook"))).toEqual([]);
  });

  it("skips the prompt hook when GRAFT_HOOK_PROMPT is 0, and gives nothing for failing hooks", async () => {
    writeFileSync(join(scratch, "status"), '{"daemon":"running"}');
    process.env.GRAFT_HOOK_PROMPT = "0";
    const { turn } = await start();
    expect(turn("hello")).toEqual({ customType: "graft-context", content: "session-start context", display: false });
    expect(turn("again")).toBeUndefined();

    script(graft, 'echo "not json"\n');
    delete process.env.GRAFT_HOOK_PROMPT;
    const broken = await start();
    expect(broken.turn("hello")).toBeUndefined();
  });
});
