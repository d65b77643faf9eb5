// Agent extension: gives each prompt turn the context of graft's graph memory
// and keeps its daemon running. The program is called by the absolute path
// written in at installation. Nothing here may fail a turn: any trouble with
// the program only means no added context.
import { spawn, spawnSync } from "node:child_process";

const GRAFT = "__KESTRUN_GRAFT__";
const TIMEOUT_MS = 5000;
const DAEMON_RUNNING = /"daemon":\s*"running"/;

interface BeforeAgentStartEvent {
  reason?: string;
  prompt?: string;
}

interface AgentContext {
  cwd: string;
}

interface ContextMessage {
  customType: string;
  content: string;
  display: boolean;
}

interface ExtensionApi {
  on(event: "session_start", handler: () => void): void;
  on(
    event: "before_agent_start",
    handler: (event: BeforeAgentStartEvent, ctx: AgentContext) => ContextMessage | undefined,
  ): void;
}

function runGraft(args: string[], input?: string) {
  return spawnSync(GRAFT, args, {
    encoding: "utf8",
    input,
    timeout: TIMEOUT_MS,
    windowsHide: true,
  });
}

// A hook's additional context, or nothing for any failure of the program.
function runHook(kind: string, input: Record<string, string>): string | undefined {
  try {
    const result = runGraft(["hook", kind], JSON.stringify(input));
    if (result.status !== 0 || typeof result.stdout !== "string" || result.stdout.trim() === "") {
      return undefined;
    }
    const parsed = JSON.parse(result.stdout) as {
      hookSpecificOutput?: { additionalContext?: unknown };
    } | null;
    const text = parsed?.hookSpecificOutput?.additionalContext;
    return typeof text === "string" && text !== "" ? text : undefined;
  } catch {
    return undefined;
  }
}

export default function graftHooks(api: ExtensionApi): void {
  const hooksOn = process.env.GRAFT_HOOKS !== "0";
  const promptHookOn = process.env.GRAFT_HOOK_PROMPT !== "0";
  let starterRunning = false;
  let sessionHintDue = true;

  // "status" only reports; "stats" starts the daemon. The starter runs
  // detached with its streams closed, so no later call waits on its pipes,
  // and only one at a time: two would load the embedding model twice.
  function ensureDaemon(): void {
    if (starterRunning) return;
    try {
      const status = runGraft(["status"]);
      if (typeof status.stdout === "string" && DAEMON_RUNNING.test(status.stdout)) return;
      const starter = spawn(GRAFT, ["stats"], {
        detached: true,
        stdio: "ignore",
        windowsHide: true,
      });
      starterRunning = true;
      const ended = () => {
        starterRunning = false;
      };
      starter.on("exit", ended);
      starter.on("error", ended);
      starter.unref();
    } catch {
      starterRunning = false;
    }
  }

  api.on("session_start", () => {
    sessionHintDue = true;
  });

  api.on("before_agent_start", (event, ctx) => {
    if (event.reason !== "prompt") return undefined;
    ensureDaemon();
    if (!hooksOn) return undefined;

    const texts: string[] = [];
    if (sessionHintDue) {
      sessionHintDue = false;
      const text = runHook("session-start", { cwd: ctx.cwd, hook_event_name: "SessionStart" });
      if (text !== undefined) texts.push(text);
    }
    if (promptHookOn && event.prompt) {
      const text = runHook("prompt", {
        cwd: ctx.cwd,
        prompt: event.prompt,
        hook_event_name: "UserPromptSubmit",
      });
      if (text !== undefined) texts.push(text);
    }
    if (texts.length === 0) return undefined;
    return { customType: "graft-context", content: texts.join("\n\n"), display: false };
  });
}
