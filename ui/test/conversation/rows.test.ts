import { describe, expect, it, vi } from "vitest";
import { replayHistory } from "../../src/conversation/history";
import { answerQuestion, stepFrame, stepFrames } from "../../src/conversation/step";
import { emptyTab, type Row, type TabState } from "../../src/conversation/types";
import type { AgentMessage, Frame } from "../../src/rpc/messages";

const T0 = new Date(2026, 5, 10, 14, 0, 0).getTime();

// One session: a prompt, a reply that reads a file, a failed reply, a relayed
// message and a background job result.
const user: AgentMessage = { role: "user", content: "Corrija o bug", timestamp: T0 + 1000 };
const reply: AgentMessage = {
  role: "assistant",
  model: "m1",
  timestamp: T0 + 2000,
  content: [
    { type: "thinking", thinking: "pensando" },
    { type: "text", text: "Vou ler o arquivo." },
    { type: "toolCall", id: "call-1", name: "read", arguments: { path: "a.ts" }, intent: "ler   a.ts" },
  ],
};
const result: AgentMessage = {
  role: "toolResult",
  toolCallId: "call-1",
  toolName: "read",
  timestamp: T0 + 3000,
  content: [{ type: "text", text: "conteúdo" }],
  isError: false,
};
const failed: AgentMessage = {
  role: "assistant",
  model: "m1",
  timestamp: T0 + 4000,
  content: [{ type: "text", text: "Pronto." }],
  stopReason: "error",
  errorMessage: "429 rate limit, try again in 2 minutes",
  errorStatus: 429,
};
const relayed: AgentMessage = { role: "user", content: "olhe   isto", parentIrc: { from: "revisor" }, timestamp: T0 + 5000 };
const jobs: AgentMessage = {
  role: "custom",
  customType: "async-result",
  display: true,
  timestamp: T0 + 6000,
  content: "",
  details: { jobs: [{ id: "j1", type: "bash", status: "completed", durationMs: 75_000 }] },
};
const history = [user, reply, result, failed, relayed, jobs];

const at = (m: AgentMessage) => m.timestamp as number;
const live: [Frame, number][] = [
  [{ type: "message_start", messageId: "m1", message: user }, at(user)],
  [{ type: "message_end", messageId: "m1", message: user }, at(user)],
  [{ type: "agent_start" }, at(user)],
  [{ type: "message_start", messageId: "m2", message: { role: "assistant", model: "m1", content: [] } }, at(reply)],
  [{ type: "message_update", messageId: "m2", assistantMessageEvent: { type: "thinking_delta", delta: "pensando" } }, at(reply)],
  [{ type: "message_update", messageId: "m2", assistantMessageEvent: { type: "text_delta", delta: "Vou ler " } }, at(reply)],
  [{ type: "message_update", messageId: "m2", assistantMessageEvent: { type: "text_delta", delta: "o arquivo." } }, at(reply)],
  [{ type: "message_end", messageId: "m2", message: reply }, at(reply)],
  [{ type: "tool_execution_start", toolCallId: "call-1", toolName: "read", args: { path: "a.ts" }, intent: "ler   a.ts" }, at(reply)],
  [{ type: "tool_execution_update", toolCallId: "call-1", partialResult: { content: [{ type: "text", text: "con" }] } }, at(reply)],
  [{ type: "tool_execution_end", toolCallId: "call-1", toolName: "read", result: { content: result.content }, isError: false }, at(result)],
  [{ type: "message_end", messageId: "m3", message: result }, at(result)],
  [{ type: "message_start", messageId: "m4", message: { role: "assistant", content: [] } }, at(failed)],
  [{ type: "message_update", messageId: "m4", assistantMessageEvent: { type: "text_delta", delta: "Pronto." } }, at(failed)],
  [{ type: "message_end", messageId: "m4", message: failed }, at(failed)],
  [{ type: "message_start", messageId: "m5", message: relayed }, at(relayed)],
  [{ type: "message_end", messageId: "m5", message: relayed }, at(relayed)],
  [{ type: "message_end", messageId: "m6", message: jobs }, at(jobs)],
  [{ type: "agent_end" }, at(jobs)],
  [{ type: "session_settled" }, at(jobs)],
];

function runLive(frames: [Frame, number][], tab: TabState = emptyTab()): TabState {
  return frames.reduce((t, [f, now]) => stepFrame(t, f, now), tab);
}

// What a user sees of a row: ids, times and streaming bookkeeping aside.
function visible(rows: Row[]) {
  return rows.map((r) => {
    const { id: _id, at: _at, ts: _ts, ...rest } = r as Row & Record<string, unknown>;
    for (const k of ["callId", "startedAt", "endedAt", "streaming", "partialText", "resetsAt"]) delete (rest as Record<string, unknown>)[k];
    return rest;
  });
}

describe("conversation rows: live frames and history agree", () => {
  it("builds equal rows from the frames and from the stored messages", () => {
    const tab = runLive(live);
    const replay = replayHistory(history, { settled: true });
    expect(visible(tab.items)).toEqual(visible(replay.rows));
    expect(visible(tab.items)).toEqual([
      { kind: "user", text: "Corrija o bug" },
      { kind: "assistant", text: "Vou ler o arquivo.", thinking: "pensando", model: "m1" },
      { kind: "tool", name: "read", args: { path: "a.ts" }, intent: "ler a.ts", status: "done", resultText: "conteúdo" },
      { kind: "assistant", text: "Pronto.", model: "m1" },
      {
        kind: "notice",
        level: "error",
        errorKind: "limit",
        text: "Limite de uso do provedor atingido · volta às 14:02\n429 rate limit, try again in 2 minutes",
      },
      { kind: "notice", level: "info", text: "De revisor: olhe isto" },
      { kind: "notice", level: "info", text: "Comando em segundo plano terminou · 1 min 15 s" },
    ]);
    expect(tab.status).toBe("idle");
    expect(tab.lastErrorKind).toBe("limit");
    // A relayed message starts a turn of its own; an answer without tool calls ends one.
    expect(replay.turnOpen).toBe(true);
    expect(replayHistory([user, reply, result, failed, jobs], { settled: true }).turnOpen).toBe(false);
    expect(replayHistory([], { settled: true }).turnOpen).toBeUndefined();
  });

  it("replays a long session with every result in its own call's row and each notice after its reply", () => {
    // Turns whose calls share no id: a result that landed in another turn's row would show.
    const turns = 400;
    const long: AgentMessage[] = [];
    for (let i = 0; i < turns; i++) {
      const call = { ...reply, content: [{ type: "toolCall", id: `call-${i}`, name: "read", arguments: { path: `${i}.ts` } }] };
      long.push(call, { ...result, toolCallId: `call-${i}`, content: [{ type: "text", text: `conteúdo ${i}` }] });
      if (i % 100 === 50) long.push(failed);
    }
    const rows = replayHistory(long, { settled: true }).rows;
    const tools = rows.filter((r) => r.kind === "tool");
    expect(tools).toHaveLength(turns);
    tools.forEach((r, i) => expect(r).toMatchObject({ callId: `call-${i}`, status: "done", resultText: `conteúdo ${i}` }));
    const errors = rows.flatMap((r, i) => (r.kind === "notice" && r.level === "error" ? [i] : []));
    expect(errors).toHaveLength(4);
    for (const i of errors) expect(rows[i - 1]).toMatchObject({ kind: "assistant", text: "Pronto." });
  });

  it("steps a batch into the same rows as frame by frame, leaving the rows it was given and gave before untouched", () => {
    const words = Array.from({ length: 40 }, (_, i) => `palavra${i} `);
    const reply2: Frame[] = [
      { type: "message_start", messageId: "r2", message: { role: "assistant", content: [] } },
      ...words.map((delta): Frame => ({ type: "message_update", messageId: "r2", assistantMessageEvent: { type: "text_delta", delta } })),
      { type: "message_update", messageId: "r2", assistantMessageEvent: { type: "toolcall_start", contentIndex: 1, block: { type: "toolCall", id: "e1", name: "edit" } } },
      ...["{", '"path"', ":", '"a.ts"', "}"].map((delta): Frame => ({ type: "message_update", messageId: "r2", assistantMessageEvent: { type: "toolcall_delta", contentIndex: 1, delta } })),
    ];
    const first = live.map(([f]) => f);
    // Batches of every size, the first ending where the second starts.
    for (const cut of [1, 5, first.length]) {
      const one = stepFrames(emptyTab(), first.slice(0, cut), T0);
      const kept = [...one.items];
      const two = stepFrames(one, [...first.slice(cut), ...reply2], T0);
      expect(one.items).toEqual(kept);
      expect(one.items.every((r, i) => r === kept[i])).toBe(true);
      const byFrame = [...first, ...reply2].reduce((t, f) => stepFrame(t, f, T0), emptyTab());
      expect(two.items).toEqual(byFrame.items);
    }
    const after = stepFrames(emptyTab(), [...first, ...reply2], T0);
    expect(after.items.find((r) => r.id === "r2")).toMatchObject({ kind: "assistant", text: words.join("") });
    expect(after.items.find((r) => r.id === "e1")).toMatchObject({ kind: "tool", argsText: '{"path":"a.ts"}' });
  });

  it("shows an unanswered tool call as error in settled history, running when followed live", () => {
    const open = [user, reply];
    expect(replayHistory(open, { settled: true }).rows.find((r) => r.kind === "tool")).toMatchObject({ status: "error" });
    expect(replayHistory(open, { settled: false }).rows.find((r) => r.kind === "tool")).toMatchObject({ status: "running" });
    expect(replayHistory(open, { settled: false }).turnOpen).toBe(true);
    const tab = runLive(live.slice(0, 9));
    expect(tab.items.find((r) => r.kind === "tool")).toMatchObject({ status: "running" });
  });

  it("derives sub-agent records from task tool rows with their remembered outcome", () => {
    const task: AgentMessage = {
      role: "assistant",
      timestamp: 1,
      content: [{ type: "toolCall", id: "t1", name: "task", arguments: {} }],
    };
    const taskResult: AgentMessage = {
      role: "toolResult",
      toolCallId: "t1",
      toolName: "task",
      timestamp: 2,
      content: "ok",
      details: {
        progress: [
          { id: "a1", agent: "explorer", status: "running", lastIntent: "procurar" },
          { id: "a2", status: "running" },
        ],
        results: [{ id: "a1", exitCode: 0 }],
      },
    };
    const r = replayHistory([task, taskResult], { settled: true, sessionFile: "/s/abc.jsonl" });
    expect(r.subagents.a1).toMatchObject({ agent: "explorer", status: "completed", parentToolCallId: "t1", sessionFile: "/s/abc/a1.jsonl", lastIntent: "procurar" });
    expect(r.subagents.a2).toMatchObject({ agent: "", status: "parked" });
  });
});

describe("frame step", () => {
  const end = (message: AgentMessage): Frame => ({ type: "message_end", messageId: "a", message });

  it.each([
    [{ output: 8000 }, [{ type: "text", text: "meio" }], "A resposta parou no limite de saída do modelo (8.000 tokens) e saiu cortada."],
    [
      { output: 1234567 },
      [
        { type: "toolCall", id: "x", name: "bash" },
        { type: "thinking", thinking: "h" },
      ],
      "A resposta parou no limite de saída do modelo (1.234.567 tokens) e saiu cortada.",
    ],
    [{ output: 500 }, [{ type: "thinking", thinking: "hmm" }], "O modelo gastou todo o limite de saída (500 tokens) raciocinando e não chegou a responder nem a usar ferramentas."],
    [undefined, [{ type: "text", text: "meio" }], "A resposta parou no limite de saída do modelo (tokens) e saiu cortada."],
  ])("warns about the length limit (usage %j)", (usage, content, text) => {
    const tab = stepFrame(emptyTab(), end({ role: "assistant", stopReason: "length", usage, content }), 1);
    expect(tab.items.at(-1)).toMatchObject({ kind: "notice", level: "warning", text });
  });

  it("adds no second notice for a prompt_result error after the assistant's error of the same turn", () => {
    let tab = stepFrame(emptyTab(), end({ role: "assistant", content: "", stopReason: "error", errorMessage: "overloaded" }), 1);
    tab = stepFrame(tab, { type: "prompt_result", status: "error", error: { message: "overloaded" } }, 2);
    expect(tab.items.filter((r) => r.kind === "notice")).toHaveLength(1);
    const cost = stepFrame(emptyTab(), { type: "prompt_result", status: "error", error: { code: "cost_cap" } }, 2);
    expect(cost.items[0]).toMatchObject({ errorKind: "cost", text: expect.stringContaining("session.maxCost") });
    expect(cost.lastError).toBe("A resposta do modelo falhou.");
  });

  it("removes the streaming row of an assistant message that ends empty", () => {
    let tab = stepFrame(emptyTab(), { type: "message_start", messageId: "a", message: { role: "assistant", content: [] } }, 1);
    expect(tab.items).toHaveLength(1);
    tab = stepFrame(tab, end({ role: "assistant", content: [{ type: "text", text: "" }] }), 2);
    expect(tab.items).toEqual([]);
  });

  it("replaces the interface's own echo of a sent message", () => {
    const tab: TabState = { ...emptyTab(), sendPending: true, items: [{ kind: "user", id: "local-1", at: 5, text: "oi" }] };
    const next = stepFrame(tab, { type: "message_start", messageId: "u1", message: { role: "user", content: "oi" } }, 9);
    expect(next.items).toEqual([{ kind: "user", id: "u1", at: 5, text: "oi" }]);
    expect(next.sendPending).toBe(false);
  });

  it("streams edit arguments and fails the call when the turn ends before it runs", () => {
    const tab = stepFrames(
      emptyTab(),
      [
        { type: "message_update", messageId: "a", assistantMessageEvent: { type: "toolcall_start", contentIndex: 1, block: { type: "toolCall", id: "e1", name: "edit" } } },
        { type: "message_update", messageId: "a", assistantMessageEvent: { type: "toolcall_start", contentIndex: 2, block: { type: "toolCall", id: "r1", name: "read" } } },
        { type: "message_update", messageId: "a", assistantMessageEvent: { type: "toolcall_delta", contentIndex: 1, delta: '{"pa' } },
        { type: "message_update", messageId: "a", assistantMessageEvent: { type: "toolcall_delta", contentIndex: 1, delta: 'th":1}' } },
      ],
      1,
    );
    expect(tab.items).toHaveLength(1);
    expect(tab.items[0]).toMatchObject({ kind: "tool", name: "edit", argsStreaming: true, argsText: '{"path":1}' });
    const ended = stepFrame(tab, { type: "agent_end" }, 7);
    expect(ended.items[0]).toMatchObject({ status: "error", resultText: "Interrompido antes de executar", endedAt: 7 });
    expect(stepFrame(tab, { type: "agent_end", isTerminal: false }, 7)).toBe(tab);
  });

  it.each([
    [{ aborted: true }, "Compactação cancelada."],
    [{ skipped: true, errorMessage: "contexto pequeno" }, "Nada a compactar: contexto pequeno"],
    [{ skipped: true }, "Nada a compactar."],
    [{ errorMessage: "sem modelo" }, "A compactação falhou: sem modelo"],
    [{ result: { tokensBefore: 152_600 } }, "Contexto compactado (eram 153 mil tokens)."],
    [{}, "Contexto compactado."],
  ])("turns the compaction notice into the outcome of %j", (endFrame, text) => {
    let tab = stepFrame(emptyTab(), { type: "auto_compaction_start" }, 1);
    expect(tab.items).toEqual([expect.objectContaining({ text: "Compactando o contexto da conversa…" })]);
    tab = stepFrame(tab, { type: "auto_compaction_end", ...endFrame }, 2);
    expect(tab.items).toHaveLength(1);
    expect(tab.items[0]).toMatchObject({ text });
  });

  it("shows the retry countdown in the status line until the turn ends", () => {
    let tab = stepFrame(emptyTab(), { type: "auto_retry_start", delayMs: 4200, attempt: 2, maxAttempts: 5 }, 1);
    expect(Object.values(tab.statusLine)).toEqual(["Tentando de novo em 5 s (2/5)"]);
    tab = stepFrame(tab, { type: "session_settled" }, 2);
    expect(tab.statusLine).toEqual({});
  });

  it("marks a tool awaiting approval while its question is open and writes the answer", async () => {
    let tab = stepFrame(emptyTab(), { type: "tool_execution_start", toolCallId: "b1", toolName: "bash", args: { cmd: "ls" } }, 1);
    tab = stepFrame(tab, { type: "extension_ui_request", id: "q1", method: "confirm", title: "Allow tool: bash\nls -la" }, 2);
    expect(tab.items[0]).toMatchObject({ status: "awaiting_approval" });
    expect(tab.pending[0]).toMatchObject({ id: "q1", toolApproval: { tool: "bash", details: "ls -la" } });
    const send = vi.fn(async () => {});
    const answered = answerQuestion(tab, "q1", { confirmed: true }, { exited: false, send }, 3);
    expect(send).toHaveBeenCalledWith({ confirmed: true, type: "extension_ui_response", id: "q1" });
    expect(answered.items[0]).toMatchObject({ status: "running" });
    expect(answered.pending).toEqual([]);
    const gone = answerQuestion(tab, "q1", { confirmed: true }, { exited: true, send }, 3);
    expect(gone.pending).toEqual([]);
    expect(gone.items.at(-1)).toMatchObject({ level: "error", text: "O motor desta conversa foi encerrado: este pedido não pode mais ser respondido." });
    expect(send).toHaveBeenCalledTimes(1);
  });

  it("applies dialog notices, status entries and titles without escape sequences", () => {
    const tab = stepFrames(
      emptyTab(),
      [
        { type: "extension_ui_request", id: "1", method: "notify", notifyType: "warning", message: "\u001b[31mcuidado\u001b[0m" },
        { type: "extension_ui_request", id: "2", method: "setStatus", statusKey: "git", statusText: "\u001b[1mmain\u001b[0m" },
        { type: "extension_ui_request", id: "3", method: "setTitle", title: "Novo título" },
        { type: "extension_ui_request", id: "4", method: "open_url", url: "https://example.test/login", instructions: "Use o código 1234" },
      ],
      1,
    );
    expect(tab.items.map((r) => (r.kind === "notice" ? [r.level, r.text] : null))).toEqual([
      ["warning", "cuidado"],
      ["info", "Abrindo no navegador: https://example.test/login\nUse o código 1234"],
    ]);
    expect(tab.statusLine).toEqual({ git: "main" });
    expect(tab.title).toBe("Novo título");
    const cleared = stepFrame(tab, { type: "extension_ui_request", id: "5", method: "setStatus", statusKey: "git", statusText: "" }, 2);
    expect(cleared.statusLine).toEqual({});
  });

  it("keeps a sub-agent's own stream out of the tab's rows", () => {
    const tab = stepFrames(
      emptyTab(),
      [
        { type: "message", event: "start", subagentId: "s1", messageId: "x", message: { role: "assistant", content: [], timestamp: 10 } },
        { type: "message", event: "end", subagentId: "s1", messageId: "x", message: { role: "assistant", content: "feito", timestamp: 10 } },
        { type: "message", event: "start", subagentId: "s1", messageId: "y", message: { role: "assistant", content: [], timestamp: 10 } },
        { type: "subagent_tool", event: "start", subagentId: "s1", toolCallId: "w", toolName: "write", args: { path: "b.ts" } },
        { type: "subagent_tool", event: "end", subagentId: "s1", toolCallId: "w", toolName: "write", result: { content: "ok" } },
      ],
      1,
    );
    expect(tab.items).toEqual([]);
    const stream = tab.subagentStreams.s1!;
    expect(stream.items.map((r) => [r.kind, r.kind === "assistant" ? r.text : r.kind === "tool" ? r.status : ""])).toEqual([
      ["assistant", "feito"],
      ["tool", "done"],
    ]);
    expect(stream.fileChanges).toEqual([{ id: "w", name: "write", args: { path: "b.ts" } }]);
  });

  it("merges sub-agent progress into records by id", () => {
    let tab = stepFrame(emptyTab(), { type: "subagent_progress", payload: { id: "s1", progress: { id: "s1", status: "running", lastIntent: "a   b" } } }, 5);
    tab = stepFrame(tab, { type: "subagent_event", payload: { id: "s1", event: { type: "tool_execution_start", intent: "ler x" } } }, 9);
    expect(tab.subagents.s1).toMatchObject({ id: "s1", agent: "", status: "running", firstSeenAt: 5, updatedAt: 9, lastIntent: "ler x" });
  });
});

describe("a turn that ends while the user still has to act", () => {
  it("ends an approval card with the stopped turn, saying so, and marks the cut reply", () => {
    let tab = stepFrame(emptyTab(), { type: "agent_start" }, 1);
    tab = stepFrame(tab, { type: "message_start", messageId: "a1", message: { role: "assistant", content: [] } }, 2);
    tab = stepFrame(tab, { type: "tool_execution_start", toolCallId: "b1", toolName: "bash", args: { command: "ls" } }, 3);
    tab = stepFrame(tab, { type: "extension_ui_request", id: "q1", method: "confirm", title: "Allow tool: bash\nls", timeout: 120_000 }, 4);
    expect(tab.pending).toHaveLength(1);
    tab = stepFrame(tab, { type: "agent_end", isTerminal: true, aborted: true }, 5);
    expect(tab.pending).toEqual([]);
    expect(tab.status).toBe("idle");
    const tool = tab.items.find((r) => r.kind === "tool");
    expect(tool).toMatchObject({ status: "stopped" });
    expect(tab.items.at(-1)).toMatchObject({ kind: "notice", level: "info", text: "A aprovação de bash terminou com o turno: a chamada não foi executada." });
    expect(tab.items.find((r) => r.kind === "assistant")).toMatchObject({ streaming: false, stopped: true });
  });

  it("keeps a finished reply unmarked when the turn simply ends", () => {
    let tab = stepFrame(emptyTab(), { type: "message_start", messageId: "a1", message: { role: "assistant", content: [] } }, 1);
    tab = stepFrame(tab, { type: "agent_end", isTerminal: true }, 2);
    expect(tab.items[0]).not.toHaveProperty("stopped");
  });

  it.each<[string, { isError: boolean; content: string; details?: Record<string, unknown> }, string]>([
    ["a denial in the details", { isError: true, content: "Tool call denied by the user", details: { denied: true } }, "denied"],
    ["a denial in the text only", { isError: true, content: "Tool call denied by the user" }, "denied"],
    ["a stop", { isError: true, content: "Operation aborted", details: { aborted: true } }, "stopped"],
    ["a failure", { isError: true, content: "exit code 2" }, "error"],
    ["a success", { isError: false, content: "ok" }, "done"],
  ])("shows %s as its own status, live and from history", (_what, result, status) => {
    const live = stepFrame(emptyTab(), { type: "tool_execution_end", toolCallId: "c1", toolName: "bash", result: { content: result.content, details: result.details }, isError: result.isError }, 1);
    expect(live.items[0]).toMatchObject({ status });
    const stored: AgentMessage[] = [
      { role: "assistant", content: [{ type: "toolCall", id: "c1", name: "bash", arguments: {} }], stopReason: "toolUse" },
      { role: "toolResult", toolCallId: "c1", toolName: "bash", content: result.content, details: result.details, isError: result.isError },
    ];
    expect(replayHistory(stored, { settled: true }).rows.find((r) => r.kind === "tool")).toMatchObject({ status });
  });

  it("marks a stored reply that a stop cut short", () => {
    const rows = replayHistory([{ role: "assistant", content: [{ type: "text", text: "Vou ler o" }], stopReason: "aborted" }], { settled: true }).rows;
    expect(rows[0]).toMatchObject({ kind: "assistant", stopped: true });
  });
});
