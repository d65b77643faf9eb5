import { describe, expect, it } from "vitest";
import { App } from "../../src/app/app";
import { emptyTab, stepFrame } from "../../src/conversation";
import { filterCommands, mergeCommands, menuQuery } from "../../src/engine/slash-commands";
import { imageRefusal, readImages, IMAGE_MAX_BYTES } from "../../src/engine/images";
import { subagentRows, touchedFiles } from "../../src/engine/subagent-transcripts";
import { mergeSubagentList } from "../../src/engine/subagent-records";
import { eachTestOnFakeTimers, HOLD, installNative, RpcFailure, settle } from "../native";
import { quietLog } from "../helpers";

function makeApp(native: ReturnType<typeof installNative>) {
  const log = quietLog();
  let n = 0;
  const app = new App({ log, newId: () => `tab-${++n}` });
  app.pool.home = "/home/u";
  app.store.paths.value = native.table.brel_paths as never;
  return { app, conv: app.conversations, store: app.store };
}

async function openTab(native: ReturnType<typeof installNative>) {
  const { app, conv, store } = makeApp(native);
  const tab = conv.open({ cwd: "/home/u" });
  await settle();
  return { app, conv, store, tab, agent: native.agents[0]! };
}

const user = (text: string, timestamp: number) => ({ role: "user", content: [{ type: "text", text }], timestamp });
const reply = (text: string, timestamp: number) => ({ role: "assistant", content: [{ type: "text", text }], timestamp });

eachTestOnFakeTimers();

describe("the retry status line", () => {
  it.each([
    [{ delayMs: 4200, attempt: 2, maxAttempts: 5 }, "Tentando de novo em 5 s (2/5)"],
    [{ delayMs: 4000, attempt: 1, maxAttempts: 3 }, "Tentando de novo em 4 s (1/3)"],
    [{ delayMs: 1, attempt: 1, maxAttempts: 3 }, "Tentando de novo em 1 s (1/3)"],
    [{ delayMs: 30_000 }, "Tentando de novo em 30 s"],
    [{ delayMs: 2500, attempt: 2 }, "Tentando de novo em 3 s"],
    [{ delayMs: 2500, attempt: "2", maxAttempts: 4 }, "Tentando de novo em 3 s"],
  ])("%j reads %s", (frame, text) => {
    const tab = stepFrame(emptyTab(), { type: "auto_retry_start", ...frame }, 1);
    expect(Object.values(tab.statusLine)).toEqual([text]);
  });

  it.each(["auto_retry_end", "agent_end", "session_settled"])("is cleared by %s", (type) => {
    const tab = stepFrame(emptyTab(), { type: "auto_retry_start", delayMs: 1000 }, 1);
    expect(stepFrame(tab, { type }, 2).statusLine).toEqual({});
  });
});

describe("the command menu", () => {
  const commands = [
    { name: "compact", aliases: [], description: "Compacta", source: "builtin" },
    { name: "forget-approvals", aliases: ["fa"], description: "Esquece aprovações", source: "extension" },
    { name: "review", aliases: ["rv"], description: "Revisa", source: "prompt" },
    { name: 7, source: "extension" },
  ];
  const skills = [{ name: "pdf", description: "Lê PDFs" }, { name: "" }, { description: "sem nome" }];

  it("merges commands and skills, leaving out the built-in ones", () => {
    expect(mergeCommands(commands, skills)).toEqual([
      { name: "forget-approvals", aliases: ["fa"], description: "Esquece aprovações", source: "extension" },
      { name: "review", aliases: ["rv"], description: "Revisa", source: "prompt" },
      { name: "skill:pdf", aliases: [], description: "Lê PDFs", source: "skill" },
    ]);
    expect(mergeCommands(undefined, { skills: "x" })).toEqual([]);
  });

  it.each([
    ["", ["forget-approvals", "review", "skill:pdf"]],
    // Prefixes (of names or aliases) come before letters found apart.
    ["rev", ["review", "forget-approvals"]],
    ["fa", ["forget-approvals"]],
    ["rv", ["review", "forget-approvals"]],
    ["fgt", ["forget-approvals"]],
    ["skpdf", ["skill:pdf"]],
    ["zz", []],
  ])("filters %j to %j", (q, names) => {
    expect(filterCommands(mergeCommands(commands, skills), q).map((c) => c.name)).toEqual(names);
  });

  it.each([
    ["/", ""],
    ["/rev", "rev"],
    ["/rev ", undefined],
    ["a /rev", undefined],
    ["", undefined],
  ])("opens on %j with query %j", (text, q) => {
    expect(menuQuery(text)).toBe(q);
  });

  it("asks the conversation's engine, and the control engine when no conversation is open", async () => {
    const native = installNative(
      {},
      {
        get_available_commands: { commands },
        skills_list: { skills },
      },
    );
    const { conv, tab, agent } = await openTab(native);
    const fromTab = conv.commands(tab.id);
    await settle();
    expect((await fromTab).map((c) => c.name)).toEqual(["forget-approvals", "review", "skill:pdf"]);
    expect(agent.types).toEqual(expect.arrayContaining(["get_available_commands", "skills_list"]));

    const fromControl = conv.commands();
    await settle(100);
    await fromControl;
    const control = native.agents.find((a) => a.procId === "control")!;
    expect(control.types).toEqual(expect.arrayContaining(["get_available_commands", "skills_list"]));
  });

  it("still lists the skills when the command list fails", async () => {
    const native = installNative({}, { get_available_commands: new RpcFailure("unknown request type"), skills_list: { skills } });
    const { conv, tab } = await openTab(native);
    const list = conv.commands(tab.id);
    await settle();
    expect((await list).map((c) => c.name)).toEqual(["skill:pdf"]);
  });
});

describe("images in the composer", () => {
  it.each([
    [{ name: "a.png", type: "image/png", size: 10 }, undefined],
    [{ name: "b.webp", type: "image/webp", size: IMAGE_MAX_BYTES }, undefined],
    [{ name: "grande.jpg", type: "image/jpeg", size: 7.5 * 1024 * 1024 }, '"grande.jpg" não foi anexada: tem 7,5 MB e o limite por imagem é 5 MB. Reduza a imagem e tente de novo.'],
    [{ name: "", type: "image/gif", size: IMAGE_MAX_BYTES + 1 }, '"imagem colada" não foi anexada: tem 5,1 MB e o limite por imagem é 5 MB. Reduza a imagem e tente de novo.'],
    [{ name: "c.svg", type: "image/svg+xml", size: 10 }, '"c.svg" não foi anexada: só imagens PNG, JPEG, WebP ou GIF.'],
  ])("%j: %s", (file, text) => {
    expect(imageRefusal(file)).toBe(text);
  });

  it("reads the accepted files as base64 and tells each refused one", async () => {
    const file = (name: string, type: string, bytes: number[]) => ({
      name,
      type,
      size: bytes.length,
      arrayBuffer: async () => new Uint8Array(bytes).buffer,
    });
    const { images, refused } = await readImages([file("a.png", "image/png", [137, 80, 78, 71]), file("b.txt", "text/plain", [1])]);
    expect(images).toEqual([{ type: "image", mimeType: "image/png", data: "iVBORw==" }]);
    expect(refused).toHaveLength(1);
  });

  it("sends the images with the prompt, and leaves the key out without them", async () => {
    const native = installNative();
    const { conv, tab, agent } = await openTab(native);
    const img = { type: "image" as const, mimeType: "image/png", data: "AAA=" };
    await conv.send(tab.id, "veja", [img]);
    await conv.send(tab.id, "sem");
    const prompts = agent.requests.filter((r) => r.type === "prompt");
    expect(prompts[0]).toMatchObject({ message: "veja", images: [img] });
    expect(prompts[1]).not.toHaveProperty("images");
  });
});

describe("editing the last message", () => {
  const branchMessages = {
    messages: [
      { ...user("primeira", 1), entryId: "e1" },
      { ...user("segunda", 3), entryId: "e3" },
    ],
  };

  it.each([
    [false, "sent", ["get_branch_messages", "branch", "get_state", "prompt"]],
    [true, "cancelled", ["get_branch_messages", "branch"]],
  ])("branch cancelled: %s -> %s", async (cancelled, outcome, types) => {
    const native = installNative({}, { get_branch_messages: branchMessages, branch: { cancelled } });
    const { conv, tab, agent } = await openTab(native);
    for (const f of [
      { type: "message_end", messageId: "u1", message: user("primeira", 1) },
      { type: "message_end", messageId: "a1", message: reply("ok", 2) },
      { type: "message_end", messageId: "u2", message: user("segunda", 3) },
      { type: "message_end", messageId: "a2", message: reply("feito", 4) },
    ])
      agent.emit(f);
    await settle(300);
    expect(conv.lastUserText(tab.id)).toBe("segunda");
    const before = agent.requests.length;
    const done = conv.editLast(tab.id, "segunda, corrigida");
    await settle();
    expect(await done).toBe(outcome);
    expect(agent.types.slice(before)).toEqual(types);
    expect(agent.requests.find((r) => r.type === "branch")).toMatchObject({ entryId: "e3" });
    const texts = tab.state.value.items.map((r) => (r.kind === "user" || r.kind === "assistant" ? r.text : r.kind));
    if (cancelled) expect(texts).toEqual(["primeira", "ok", "segunda", "feito"]);
    else {
      // The old message and its reply are gone; the edited one arrives with the agent's echo.
      expect(texts).toEqual(["primeira", "ok"]);
      expect(agent.requests.at(-1)).toMatchObject({ type: "prompt", message: "segunda, corrigida" });
    }
  });

  it("drops the sub-agents the replaced turn started, and keeps the earlier ones", async () => {
    const native = installNative({}, { get_branch_messages: branchMessages, branch: { cancelled: false } });
    const { conv, tab, agent, store } = await openTab(native);
    for (const f of [
      { type: "message_end", messageId: "u1", message: user("primeira", 1) },
      { type: "message_end", messageId: "u2", message: user("segunda", 3) },
    ])
      agent.emit(f);
    await settle(300);
    const call = (callId: string) => ({ kind: "tool", id: `row-${callId}`, callId, name: "subagent", at: 0, status: "done", startedAt: 0 });
    const record = (id: string, parentToolCallId: string) => ({ id, agent: "explorador", status: "completed", parentToolCallId });
    store.updateTab(tab.id, (t) => {
      const items = [...t.items];
      items.splice(1, 0, call("c-antes") as never);
      return {
        ...t,
        items: [...items, call("c-depois") as never],
        subagents: { s1: record("s1", "c-antes"), s2: record("s2", "c-depois") },
        subagentStreams: { s2: { items: [], endedTs: [], lastFrameAt: 0, fileChanges: [] } },
      };
    });
    const done = conv.editLast(tab.id, "segunda, corrigida");
    await settle();
    await done;
    expect(Object.keys(tab.state.value.subagents)).toEqual(["s1"]);
    expect(Object.keys(tab.state.value.subagentStreams)).toEqual([]);
  });

  it("fails clearly when there is no message of the user to edit", async () => {
    const native = installNative({}, { get_branch_messages: { messages: [] } });
    const { conv, tab, agent } = await openTab(native);
    const done = conv.editLast(tab.id, "x");
    const seen = done.catch((e: unknown) => e);
    await settle();
    expect(String(await seen)).toContain("Não há mensagem sua para editar");
    expect(agent.types).not.toContain("branch");
  });
});

describe("queued messages", () => {
  it("promotes a queued follow-up", async () => {
    const native = installNative();
    const { conv, tab, agent } = await openTab(native);
    const p = conv.promote(tab.id, "depois");
    await settle();
    await p;
    expect(agent.requests.at(-1)).toMatchObject({ type: "promote_queued_message", message: "depois" });
  });
});

describe("the side question", () => {
  it("streams the answer, keeps the record, continues it and counts as busy while waiting", async () => {
    const native = installNative(
      {},
      {
        get_btw_history: { records: [{ id: "r0", question: "antes?", answer: "sim" }, { question: "sem id" }] },
        btw: HOLD,
      },
    );
    const { conv, tab, agent } = await openTab(native);
    const side = conv.sideQuestions;
    const history = side.loadHistory(tab.id);
    await settle();
    await history;
    expect(side.of(tab.id).value.records.map((r) => r.id)).toEqual(["r0"]);

    const asked = side.ask(tab.id, "qual arquivo?");
    await settle();
    expect(conv.isBusy(tab.id)).toBe(true);
    agent.emit({ type: "btw_delta", delta: "O arquivo " });
    agent.emit({ type: "btw_delta", delta: "é a.ts" });
    await settle(300);
    expect(side.of(tab.id).value.answer).toBe("O arquivo é a.ts");
    // The rows of the conversation are not touched by the window's frames.
    expect(tab.state.value.items).toEqual([]);
    agent.held.get("btw")!({ record: { id: "r1", question: "qual arquivo?", answer: "O arquivo é a.ts" } });
    await settle();
    await asked;
    expect(side.of(tab.id).value).toMatchObject({ waiting: false, answer: "" });
    expect(side.of(tab.id).value.records.map((r) => r.id)).toEqual(["r0", "r1"]);
    expect(conv.isBusy(tab.id)).toBe(false);

    const again = side.ask(tab.id, "e o teste?", "r1");
    await settle();
    expect(agent.requests.filter((r) => r.type === "btw").at(-1)).toMatchObject({ question: "e o teste?", recordId: "r1" });
    agent.emit({ type: "btw_record", record: { id: "r1", question: "qual arquivo?", answer: "O arquivo é a.ts; o teste é a.test.ts" } });
    await settle();
    expect(side.of(tab.id).value.records).toHaveLength(2);
    expect(side.of(tab.id).value.records[1]!.answer).toContain("a.test.ts");
    const cancelled = side.cancel(tab.id);
    await settle();
    await cancelled;
    expect(agent.types).toContain("btw_cancel");
    expect(side.of(tab.id).value.waiting).toBe(false);
    agent.held.get("btw")!({ record: { id: "r1", question: "qual arquivo?", answer: "x" } });
    await again;
  });

  it("shows the request's failure in the window", async () => {
    const native = installNative({}, { btw: new RpcFailure("sem modelo") });
    const { conv, tab } = await openTab(native);
    const asked = conv.sideQuestions.ask(tab.id, "?");
    await settle();
    await asked;
    expect(conv.sideQuestions.of(tab.id).value).toMatchObject({ waiting: false, error: "sem modelo" });
  });
});

describe("sub-agent transcripts", () => {
  const record = { id: "sa1", agent: "explorador", status: "running", sessionFile: "/a/sessions/s1/sa1.jsonl" };

  it("reads in steps from the byte the agent gave, and starts again on reset", async () => {
    const pages = [
      { nextByte: 100, messages: [user("procure", 1)] },
      { nextByte: 180, messages: [reply("achei", 2)] },
      { reset: true, nextByte: 60, messages: [user("de novo", 5)] },
    ];
    const native = installNative({}, { get_subagent_messages: () => pages.shift() });
    const { conv, tab, agent } = await openTab(native);
    const reader = conv.subagentTranscripts;
    for (let i = 0; i < 3; i++) {
      const r = reader.read(tab.id, record);
      await settle();
      await r;
      if (i === 1) expect(reader.of(tab.id, "sa1").value.messages.map((m) => m.timestamp)).toEqual([1, 2]);
    }
    expect(agent.requests.filter((r) => r.type === "get_subagent_messages").map((r) => r.fromByte)).toEqual([0, 100, 180]);
    expect(agent.requests.find((r) => r.type === "get_subagent_messages")).toMatchObject({ subagentId: "sa1" });
    expect(reader.of(tab.id, "sa1").value).toMatchObject({ source: "agent", messages: [user("de novo", 5)] });
  });

  it("reads the sub-agent's own session file when the agent fails, from its offset, then from the start on reset", async () => {
    const tails = [
      { messages: [user("procure", 1), reply("achei", 2)], offset: 300, reset: false },
      { messages: [reply("mais", 3)], offset: 350, reset: false },
      { messages: [user("novo", 9)], offset: 40, reset: true },
    ];
    const native = installNative({ session_tail: () => tails.shift() }, { get_subagent_messages: new RpcFailure("no sub-agent sa1") });
    const { conv, tab } = await openTab(native);
    const reader = conv.subagentTranscripts;
    const stamps: unknown[][] = [];
    for (let i = 0; i < 3; i++) {
      const r = reader.read(tab.id, record);
      await settle();
      await r;
      stamps.push(reader.of(tab.id, "sa1").value.messages.map((m) => m.timestamp));
    }
    expect(native.argsOf("session_tail")).toEqual([
      { path: "/a/sessions/s1/sa1.jsonl", offset: 0 },
      { path: "/a/sessions/s1/sa1.jsonl", offset: 300 },
      { path: "/a/sessions/s1/sa1.jsonl", offset: 350 },
    ]);
    expect(stamps).toEqual([[1, 2], [1, 2, 3], [9]]);
    expect(reader.of(tab.id, "sa1").value.source).toBe("file");
  });

  it("tells the failure when neither the agent nor a session file can answer", async () => {
    const native = installNative({}, { get_subagent_messages: new RpcFailure("no sub-agent sa2") });
    const { conv, tab } = await openTab(native);
    const r = conv.subagentTranscripts.read(tab.id, { id: "sa2", agent: "", status: "done" });
    await settle();
    await r;
    expect(conv.subagentTranscripts.of(tab.id, "sa2").value).toMatchObject({ loading: false, error: "no sub-agent sa2", messages: [] });
  });

  it("shows the transcript, then the live rows it does not hold yet", () => {
    let tab = emptyTab();
    const frames = [
      { type: "message", event: "end", subagentId: "sa1", messageId: "m1", message: user("procure", 1) },
      { type: "message", event: "start", subagentId: "sa1", messageId: "m2", message: { role: "assistant", content: [], timestamp: 2 } },
      { type: "subagent_tool", event: "start", subagentId: "sa1", toolCallId: "t1", toolName: "edit", args: { path: "a.ts" } },
      { type: "subagent_tool", event: "end", subagentId: "sa1", toolCallId: "t1", toolName: "edit", result: { content: [], details: { path: "a.ts" } } },
    ];
    for (const f of frames) tab = stepFrame(tab, f, 10);
    const rows = subagentRows(record, [user("procure", 1)], tab.subagentStreams.sa1);
    expect(rows.map((r) => r.kind)).toEqual(["user", "assistant", "tool"]);
    expect(touchedFiles(tab.subagentStreams.sa1!.fileChanges)).toEqual(["a.ts"]);
  });

  it.each([
    [
      [
        { name: "edit", args: { path: "a.ts" } },
        { name: "write", args: { path: "a.ts" }, details: { resolvedPath: "/w/a.ts" } },
      ],
      ["a.ts", "/w/a.ts"],
    ],
    [[{ name: "multiedit", details: { perFileResults: [{ path: "x" }, { path: "y" }, {}] } }], ["x", "y"]],
    [[{ name: "apply_patch", args: { input: "*** Begin Patch\n*** Update File: src/m.ts\n+x\n*** Add File: n.ts\n*** End Patch" } }], ["src/m.ts", "n.ts"]],
    // Reading or listing touches nothing; an image made by any tool counts.
    [
      [
        { name: "ls", args: { path: "." } },
        { name: "read", args: { path: "b.ts" } },
        { name: "shot", details: { imagePaths: ["/t/s.png", 3] } },
      ],
      ["/t/s.png"],
    ],
    [[{ name: "edit", args: "nada" }], []],
  ])("names the touched files of %j", (changes, files) => {
    expect(touchedFiles(changes)).toEqual(files);
  });
});

describe("sub-agent records", () => {
  it("merges get_subagents after a settled turn of a conversation with sub-agents, only then", async () => {
    const native = installNative(
      {},
      {
        get_subagents: { subagents: [{ id: "sa1", status: "completed", lastIntent: "  fim   da   tarefa " }, { id: "sa2", agent: "revisor" }, { status: "sem id" }] },
      },
    );
    const { tab, agent } = await openTab(native);
    agent.emit({ type: "session_settled" });
    await settle(300);
    expect(agent.types).not.toContain("get_subagents");

    agent.emit({ type: "subagent_lifecycle", payload: { id: "sa1", agent: "explorador", status: "running" } });
    agent.emit({ type: "session_settled" });
    await settle(300);
    expect(agent.types.filter((t) => t === "get_subagents")).toHaveLength(1);
    const recs = tab.state.value.subagents;
    expect(recs.sa1).toMatchObject({ agent: "explorador", status: "completed", lastIntent: "fim da tarefa" });
    expect(recs.sa2).toMatchObject({ agent: "revisor", status: "pending" });
    expect(Object.keys(recs)).toEqual(["sa1", "sa2"]);
  });

  it("drops the rows of a silent sub-agent nobody looks at, keeps the shown one", async () => {
    const native = installNative();
    const { conv, tab, agent } = await openTab(native);
    for (const id of ["sa1", "sa2"]) agent.emit({ type: "subagent_message", event: "end", subagentId: id, messageId: `${id}-u`, message: user("oi", 1) });
    await settle(100);
    conv.showSubagent(tab.id, "sa2", true);
    await settle(10 * 60_000 + 1000);
    agent.emit({ type: "notice", level: "info", message: "x" });
    await settle(100);
    expect(Object.keys(tab.state.value.subagentStreams)).toEqual(["sa2"]);
  });

  it("merges records given by id as well", () => {
    expect(mergeSubagentList({}, { subagents: { x: { status: "running" } } }, 5)).toEqual({
      x: { id: "x", agent: "", status: "running", updatedAt: 5, firstSeenAt: 5 },
    });
  });
});
