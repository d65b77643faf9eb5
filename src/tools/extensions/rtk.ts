// Agent extension: sends the agent's shell commands through `rtk rewrite`, so
// listings and searches come back compacted. The program is called by the
// absolute path written in at installation, never looked up on PATH. Nothing
// here may fail a tool call: any trouble with the program leaves the command
// as the agent wrote it.

const RTK = "__KESTRUN_RTK__";
const TIMEOUT_MS = 2000;
// The `rewrite` subcommand appeared in 0.23.0.
const LOWEST_MINOR = 23;
// Exit codes of `rtk rewrite` that carry a rewritten command: 0 (allowed) and
// 3 (the user is asked). 1 means no equivalent, 2 an error.
const REWRITTEN = new Set([0, 3]);

interface ExecResult {
  code: number | null;
  killed?: boolean;
  stdout: string;
}

interface ExecOptions {
  timeout?: number;
  signal?: AbortSignal;
}

interface ToolCallEvent {
  toolName: string;
  input: { command?: unknown };
}

interface ToolCallContext {
  signal?: AbortSignal;
}

interface ExtensionApi {
  exec(program: string, args: string[], options?: ExecOptions): Promise<ExecResult>;
  on(
    event: "tool_call",
    handler: (event: ToolCallEvent, ctx: ToolCallContext) => Promise<void> | void,
  ): void;
}

// Versions without a readable X.Y.Z count as new enough.
function tooOld(versionOutput: string): boolean {
  const triple = /(\d+)\.(\d+)\.(\d+)/.exec(versionOutput);
  if (!triple) return false;
  return Number(triple[1]) === 0 && Number(triple[2]) < LOWEST_MINOR;
}

function isRewriteCandidate(command: unknown): command is string {
  return (
    typeof command === "string" &&
    command.trim() !== "" &&
    !command.startsWith("rtk ") &&
    process.env.RTK_DISABLED !== "1"
  );
}

function quotedProgram(): string {
  if (process.platform === "win32") return `"${RTK}"`;
  return `'${RTK.replace(/'/g, `'\\''`)}'`;
}

// The rewrite names the program as a bare `rtk`; the agent's shell must run
// our copy instead.
function withProgramPath(command: string): string {
  return /^rtk(?=\s|$)/.test(command) ? quotedProgram() + command.slice(3) : command;
}

async function rewrite(
  api: ExtensionApi,
  command: string,
  signal: AbortSignal | undefined,
): Promise<string | undefined> {
  try {
    const result = await api.exec(RTK, ["rewrite", command], { timeout: TIMEOUT_MS, signal });
    if (result.killed || result.code === null || !REWRITTEN.has(result.code)) return undefined;
    const text = result.stdout.trim();
    return text === "" ? undefined : text;
  } catch {
    return undefined;
  }
}

export default async function rtkExtension(api: ExtensionApi): Promise<void> {
  let version: ExecResult | undefined;
  try {
    version = await api.exec(RTK, ["--version"], { timeout: TIMEOUT_MS });
  } catch {
    version = undefined;
  }
  if (!version || version.code !== 0) {
    console.warn(`[rtk] ${RTK} não respondeu — extensão desligada`);
    return;
  }
  if (tooOld(version.stdout)) {
    console.warn(`[rtk] versão antiga (${version.stdout.trim()}) — extensão desligada`);
    return;
  }

  api.on("tool_call", async (event, ctx) => {
    if (event.toolName !== "bash") return;
    const command = event.input.command;
    if (!isRewriteCandidate(command)) return;
    const rewritten = await rewrite(api, command, ctx.signal);
    if (rewritten === undefined) return;
    const result = withProgramPath(rewritten);
    if (result !== command) event.input.command = result;
  });
}
