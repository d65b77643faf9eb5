import { describe, expect, it } from "vitest";
import type { BatchScheduler } from "../../src/conversation/batch";
import { App } from "../../src/app/app";
import {
  BURST_CHARS,
  callTitle,
  FrameUpdates,
  jobFields,
  listKeyAction,
  terminalKeyAction,
  OutputBuffers,
  OutputFilter,
  shellTitle,
  TERMINAL_TEXTS,
  Terminals,
  type OutputChange,
} from "../../src/terminals";
import { eachTestOnFakeTimers, installNative, settle } from "../native";
import { quietLog } from "../helpers";

/** Display frames that run only when the test says so. */
function manualFrames() {
  let queued: (() => void)[] = [];
  const scheduler: BatchScheduler = {
    requestFrame: (cb) => queued.push(cb),
    cancelFrame: () => {},
    setTimer: (cb, ms) => setTimeout(cb, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    isHidden: () => false,
  };
  return {
    scheduler,
    run() {
      const now = queued;
      queued = [];
      for (const cb of now) cb();
    },
    get pending() {
      return queued.length;
    },
  };
}

/** A quiet log that also keeps the warnings it was given. */
function warnLog() {
  const log = quietLog();
  const warns: string[] = [];
  const warn = log.warn.bind(log);
  log.warn = (area, message, fields) => {
    warns.push(`${area}:${message}`);
    warn(area, message, fields);
  };
  return { log, warns };
}

type JobHandler = (params: Record<string, unknown>) => unknown;

function makeTerminals(jobHandlers: Record<string, JobHandler> = {}, inApp = true) {
  const frames = manualFrames();
  const { log, warns } = warnLog();
  const requests: { tabId: string; type: string; params: Record<string, unknown> }[] = [];
  let clock = 1_000_000;
  const terminals = new Terminals({
    request: (async (tabId: string, type: string, params: Record<string, unknown>) => {
      requests.push({ tabId, type, params });
      const h = jobHandlers[type];
      if (!h) return {};
      return h(params);
    }) as never,
    log,
    now: () => ++clock,
    scheduler: frames.scheduler,
    inApp: () => inApp,
  });
  return { terminals, frames, requests, warns };
}

eachTestOnFakeTimers();

describe("shells", () => {
  const cases: { name: string; events: ({ type: "data"; text: string } | { type: "exit"; code: number | null })[]; stop?: boolean; status: string; exitCode?: number; text: string }[] = [
    { name: "exit 0 is done", events: [{ type: "exit", code: 0 }], status: "done", exitCode: 0, text: "" },
    {
      name: "exit 2 is failed with 2",
      events: [
        { type: "data", text: "oops\r\n" },
        { type: "exit", code: 2 },
      ],
      status: "failed",
      exitCode: 2,
      text: "oops\r\n",
    },
    { name: "an unknown code is done", events: [{ type: "exit", code: null }], status: "done", text: "" },
    { name: "a killed shell stays killed when exit 1 follows", events: [{ type: "exit", code: 1 }], stop: true, status: "killed", text: "" },
    {
      name: "data after exit is kept",
      events: [
        { type: "exit", code: 0 },
        { type: "data", text: "last words" },
      ],
      status: "done",
      exitCode: 0,
      text: "last words",
    },
  ];
  it.each(cases)("$name", async ({ events, stop, status, exitCode, text }) => {
    const native = installNative({ pty_spawn: { pid: 42, shell: "/usr/bin/zsh" } });
    const { terminals } = makeTerminals();
    const entry = terminals.openShell("tab-1", "/home/u/project");
    await settle();
    expect(native.argsOf("pty_spawn")[0]).toMatchObject({ id: entry.id, cwd: "/home/u/project", cols: 120, rows: 30 });
    expect(terminals.entry(entry.id)).toMatchObject({ title: "zsh · project", status: "running", acceptsInput: true, ownerId: "Main" });
    if (stop) {
      await terminals.stop(entry.id);
      expect(native.argsOf("pty_kill")).toEqual([{ id: entry.id }]);
    }
    const channel = native.channelOf("pty_spawn");
    for (const e of events) channel.onmessage?.(e);
    const now = terminals.entry(entry.id)!;
    expect(now.status).toBe(status);
    expect(now.exitCode).toBe(exitCode);
    expect(terminals.buffer(entry.id)!.text).toBe(text);
  });

  it("answers a cursor query once, also when it is split across two messages, and never shows it", async () => {
    const native = installNative({ pty_spawn: { pid: 1, shell: "/bin/bash" } });
    const { terminals } = makeTerminals();
    const entry = terminals.openShell("tab-1", "/w");
    await settle();
    const channel = native.channelOf("pty_spawn");
    channel.onmessage?.({ type: "data", text: "a\x1b[" });
    expect(native.argsOf("pty_write")).toEqual([]);
    channel.onmessage?.({ type: "data", text: "6nb\x1b[6n" });
    await settle();
    expect(native.argsOf("pty_write")).toEqual([
      { id: entry.id, data: "\x1b[1;1R" },
      { id: entry.id, data: "\x1b[1;1R" },
    ]);
    expect(terminals.buffer(entry.id)!.text).toBe("ab");
  });

  it("keeps typed keys in order: one write at a time, what comes meanwhile joined into the next", async () => {
    const held: (() => void)[] = [];
    const native = installNative({
      pty_spawn: { pid: 1, shell: "/bin/bash" },
      pty_write: () => new Promise<null>((resolve) => held.push(() => resolve(null))),
    });
    const { terminals } = makeTerminals();
    const entry = terminals.openShell("tab-1", "/w");
    await settle();
    const answers = ["e", "c", "h", "o"].map((key) => terminals.input(entry.id, key));
    await settle();
    expect(native.argsOf("pty_write").map((a) => a.data)).toEqual(["e"]);
    held.shift()!();
    await settle();
    expect(native.argsOf("pty_write").map((a) => a.data)).toEqual(["e", "cho"]);
    held.shift()!();
    expect(await Promise.all(answers)).toEqual([null, null, null, null]);
  });

  it("a failed start writes the error in red, fails the entry and logs it", async () => {
    installNative({ pty_spawn: new Error("o shell 'fish' não é permitido; use o shell padrão ou um instalado no sistema") });
    const { terminals, warns } = makeTerminals();
    const entry = terminals.openShell("tab-1", "/w", { shell: "fish" });
    await settle();
    expect(terminals.entry(entry.id)!.status).toBe("failed");
    expect(terminals.buffer(entry.id)!.text).toBe("\x1b[31mo shell 'fish' não é permitido; use o shell padrão ou um instalado no sistema\x1b[0m\r\n");
    expect(warns).toContain("terminal:pty.failed");
  });

  it("outside the desktop app a shell fails with its own text and nothing is called", async () => {
    const native = installNative();
    const { terminals } = makeTerminals({}, false);
    const entry = terminals.openShell("tab-1", "/w");
    await settle();
    expect(terminals.entry(entry.id)!.status).toBe("failed");
    expect(terminals.buffer(entry.id)!.text).toContain("Terminais interativos só existem no app desktop.");
    expect(native.names()).not.toContain("pty_spawn");
  });

  it("typing, resizing and closing go to the shell; closing kills a running one and drops its output", async () => {
    const native = installNative({ pty_spawn: { pid: 1, shell: "/bin/bash" } });
    const { terminals } = makeTerminals();
    const a = terminals.openShell("tab-1", "/w");
    const b = terminals.openShell("tab-1", "/w");
    await settle();
    expect(a.id).toMatch(/^pty:[0-9a-z]+-\d+$/);
    expect(a.id).not.toBe(b.id);
    expect(await terminals.input(a.id, "ls\r")).toBeNull();
    terminals.resize(a.id, 80, 24);
    native.channelOf("pty_spawn", 1).onmessage?.({ type: "exit", code: 0 });
    native.channelOf("pty_spawn", 0).onmessage?.({ type: "data", text: "x" });
    terminals.close(a.id);
    terminals.closeTab("tab-1");
    await settle();
    expect(native.argsOf("pty_write")).toEqual([{ id: a.id, data: "ls\r" }]);
    expect(native.argsOf("pty_resize")).toEqual([{ id: a.id, cols: 80, rows: 24 }]);
    // b had already ended: only a is killed.
    expect(native.argsOf("pty_kill")).toEqual([{ id: a.id }]);
    expect(terminals.entries("tab-1").value).toEqual([]);
    expect(terminals.buffers.total).toBe(0);
  });
});

describe("output buffers", () => {
  it("keeps the last 1,048,576 characters of 1,048,577 and counts 1 dropped", () => {
    const buffers = new OutputBuffers(new FrameUpdates(manualFrames().scheduler));
    const text = "a" + "b".repeat(1_048_576);
    buffers.append("e", text.slice(0, 500_000));
    buffers.append("e", text.slice(500_000));
    expect(buffers.get("e")!.text.length).toBe(1_048_576);
    expect(buffers.get("e")!.text).toBe("b".repeat(1_048_576));
    expect(buffers.get("e")!.dropped).toBe(1);
    expect(buffers.total).toBe(1_048_576);
  });

  it("over the total, unshown buffers go least recently written first, then the largest is cut from the front", () => {
    const buffers = new OutputBuffers(new FrameUpdates(manualFrames().scheduler), { entry: 10, total: 25 });
    buffers.show("shown", 1);
    buffers.append("shown", "S".repeat(10));
    buffers.append("old", "o".repeat(5));
    buffers.append("mid", "m".repeat(5));
    buffers.append("new", "n".repeat(5));
    buffers.append("old", "O"); // now written after mid and new
    expect(buffers.total).toBe(26 - 5); // "mid" went: least recently written of the unshown
    expect(buffers.get("mid")).toBeUndefined();
    expect(buffers.get("old")!.text).toBe("oooooO");
    buffers.show("new", 1);
    buffers.show("old", 1);
    buffers.append("new", "n".repeat(5)); // all shown: the largest is cut from the front
    expect(buffers.total).toBe(25);
    expect(buffers.get("shown")!.text).toBe("S".repeat(9));
    expect(buffers.get("shown")!.dropped).toBe(1);
    expect(buffers.get("new")!.text).toBe("n".repeat(10));
  });

  it("hands views one merged change per display frame: a reset replaces what came before it, appends are joined", () => {
    const frames = manualFrames();
    const updates = new FrameUpdates(frames.scheduler);
    const seen: OutputChange[] = [];
    updates.subscribe("e", (c) => seen.push(c));
    updates.append("e", "a");
    updates.append("e", "b");
    frames.run();
    updates.append("e", "lost");
    updates.reset("e", "R");
    updates.append("e", "c");
    updates.append("e", "d");
    expect(frames.pending).toBe(1);
    frames.run();
    expect(seen).toEqual([
      { reset: false, text: "ab" },
      { reset: true, text: "Rcd" },
    ]);
  });

  it("hands a burst over right after the task that wrote it, joined, without waiting for the frame", async () => {
    const frames = manualFrames();
    const updates = new FrameUpdates(frames.scheduler);
    const seen: OutputChange[] = [];
    updates.subscribe("e", (c) => seen.push(c));
    const half = "x".repeat(BURST_CHARS / 2);
    updates.append("e", half);
    updates.append("e", half);
    updates.append("e", "y");
    expect(seen).toEqual([]);
    await Promise.resolve();
    expect(seen).toEqual([{ reset: false, text: `${half}${half}y` }]);
    // Less than a burst still waits for the frame.
    updates.append("e", "z");
    await Promise.resolve();
    expect(seen).toHaveLength(1);
    frames.run();
    expect(seen).toEqual([
      { reset: false, text: `${half}${half}y` },
      { reset: false, text: "z" },
    ]);
  });
});

describe("filters", () => {
  it.each([
    { name: "window size report", input: "a\x1b[8;40;120tb", output: "ab" },
    { name: "focus reporting on and off", input: "\x1b[?1004ha\x1b[?1004lb", output: "ab" },
    { name: "cursor query", input: "a\x1b[6nb", output: "ab" },
    { name: "other sequences stay", input: "\x1b[31mred\x1b[0m\x1b[?25l", output: "\x1b[31mred\x1b[0m\x1b[?25l" },
    { name: "split window size report", input: ["a\x1b[8;4", "0;120tb"], output: "ab" },
  ])("job output loses the $name", ({ input, output }) => {
    const f = OutputFilter.forJob();
    const pieces = Array.isArray(input) ? input : [input];
    expect(pieces.map((p) => f.take(p).text).join("") + f.flush().text).toBe(output);
  });
});

describe("tool calls", () => {
  const start = (id: string, command: string, extra: Record<string, unknown> = {}) => ({
    type: "tool_execution_start",
    toolCallId: id,
    toolName: "bash",
    args: { command },
    ...extra,
  });
  const end = (id: string, text: string, details: Record<string, unknown> = {}, isError = false) => ({
    type: "tool_execution_end",
    toolCallId: id,
    toolName: "bash",
    result: { content: [{ type: "text", text }], details },
    isError,
  });

  it("fills the entry from updates and the end, appending only a new tail", () => {
    const { terminals, frames } = makeTerminals();
    terminals.frame("t", start("c1", "make test\nmore"));
    terminals.frame("t", { type: "tool_execution_start", toolCallId: "r1", toolName: "read", args: {} });
    expect(terminals.entries("t").value.map((e) => [e.id, e.title, e.source, e.acceptsInput])).toEqual([["call:c1", "make test", "call", false]]);
    const seen: OutputChange[] = [];
    const view = terminals.open("call:c1", (c) => seen.push(c));
    terminals.frame("t", { type: "tool_execution_update", toolCallId: "c1", partialResult: { content: [{ type: "text", text: "one\n" }] } });
    terminals.frame("t", { type: "tool_execution_update", toolCallId: "c1", partialResult: { content: [{ type: "text", text: "one\ntwo\n" }] } });
    frames.run();
    terminals.frame("t", end("c1", "cut\n", { exitCode: 3 }, true));
    frames.run();
    expect(seen).toEqual([
      { reset: false, text: "one\ntwo\n" },
      { reset: true, text: "cut\n" },
    ]);
    expect(terminals.entry("call:c1")).toMatchObject({ status: "failed", exitCode: 3 });
    view.close();
  });

  it.each([
    // The stand-in's refusal, and an agent's that says it only in its text.
    ["refused in the details", end("c1", "Tool call denied by the user", { denied: true }, true), "failed", true],
    ["refused in the text", end("c1", "Recusado pelo usuário", {}, true), "failed", true],
    ["failed", end("c1", "erro\n", { exitCode: 2 }, true), "failed", undefined],
    ["done", end("c1", "ok\n"), "done", undefined],
  ])("a call %s", (_name, frame, status, refused) => {
    const { terminals } = makeTerminals();
    terminals.frame("t", start("c1", "rm -rf build"));
    terminals.frame("t", frame);
    expect(terminals.entry("call:c1")?.status).toBe(status);
    expect(terminals.entry("call:c1")?.refused).toBe(refused);
  });

  it("another tab's call of the same id never writes into this tab's entry", () => {
    const { terminals } = makeTerminals();
    terminals.frame("a", start("c1", "make lint"));
    terminals.frame("a", end("c1", "lint ok\n"));
    terminals.frame("b", start("c1", "npm run dev"));
    terminals.frame("b", end("c1", "$ npm run dev\n"));
    expect(terminals.entries("a").value).toEqual([expect.objectContaining({ id: "call:c1", title: "make lint", status: "done" })]);
    expect(terminals.buffer("call:c1")!.text).toBe("lint ok\n");
  });

  it("a sub-agent's bash call gets its own id and owner", () => {
    const { terminals } = makeTerminals();
    terminals.frame("t", { type: "subagent_tool", event: "start", subagentId: "sub1", toolCallId: "c9", toolName: "bash", args: { command: "ls" } });
    terminals.frame("t", { type: "subagent_tool", event: "end", subagentId: "sub1", toolCallId: "c9", result: { content: [{ type: "text", text: "x" }] } });
    expect(terminals.entries("t").value).toEqual([expect.objectContaining({ id: "call:sub1:c9", ownerId: "sub1", status: "done" })]);
    expect(terminals.buffer("call:sub1:c9")!.text).toBe("x");
  });

  it("a call handed over to a background job leaves the list", () => {
    const { terminals } = makeTerminals();
    terminals.frame("t", start("c1", "sleep 100 &"));
    terminals.frame("t", end("c1", "started", { async: { state: "running", jobId: "j1" } }));
    expect(terminals.entries("t").value).toEqual([]);
    expect(terminals.buffer("call:c1")).toBeUndefined();
  });

  it("the 51st finished call removes the oldest finished one, with its output", () => {
    const { terminals } = makeTerminals();
    terminals.frame("t", start("running", "tail -f log"));
    for (let i = 1; i <= 51; i++) {
      terminals.frame("t", start(`c${i}`, `echo ${i}`));
      terminals.frame("t", end(`c${i}`, `${i}`));
    }
    const ids = terminals.entries("t").value.map((e) => e.id);
    expect(ids).toHaveLength(51);
    expect(ids).toContain("call:running");
    expect(ids).not.toContain("call:c1");
    expect(ids).toContain("call:c2");
    expect(terminals.buffer("call:c1")).toBeUndefined();
  });

  it.each([
    ["", "bash"],
    ["  ", "bash"],
    ["ls -la\necho two", "ls -la"],
    ["x".repeat(80), "x".repeat(80)],
    ["x".repeat(81), "x".repeat(79) + "…"],
  ])("titles %j as %j", (command, title) => {
    expect(callTitle(command)).toBe(title);
  });

  it("names a started shell by its program and folder", () => {
    expect(shellTitle("/usr/bin/zsh", "/home/u/proj/")).toBe("zsh · proj");
    expect(shellTitle("C:\\Windows\\pwsh.exe", "C:\\src\\app")).toBe("pwsh · app");
  });
});

describe("background jobs", () => {
  it.each([
    [
      { id: "j", status: "running", command: "npm run dev", startedAt: 5, stdin: true },
      { status: "running", title: "npm run dev", acceptsInput: true },
    ],
    [
      { id: "j", status: "completed", label: "build", startedAt: 5, durationMs: 10 },
      { status: "done", title: "build", endedAt: 15 },
    ],
    [
      { id: "j", status: "failed", startedAt: 1 },
      { status: "failed", title: "j" },
    ],
    [{ id: "j", status: "cancelled", startedAt: 1 }, { status: "killed" }],
  ])("reads the job %j", (job, fields) => {
    expect(jobFields(job)).toMatchObject(fields);
  });

  it("leaves out jobs of type task", () => {
    const { terminals } = makeTerminals();
    terminals.jobsListed("t", [
      { id: "a", type: "task", status: "running" },
      { id: "b", type: "shell", status: "running", command: "make" },
    ]);
    expect(terminals.entries("t").value.map((e) => e.id)).toEqual(["job:b"]);
  });

  /** A job of `total` bytes that answers reads from a script. */
  function jobOutput(answers: (from: number) => { reset?: boolean; chunk: string; nextByte: number; totalBytes: number }) {
    return { job_output: (p: Record<string, unknown>) => answers(p.fromByte as number) };
  }

  it("reads while shown, from the next byte with 262,144 at most, and stops at the total", async () => {
    const out = "0123456789";
    const { terminals, requests } = makeTerminals(jobOutput((from) => ({ chunk: out.slice(from, from + 4), nextByte: Math.min(from + 4, 10), totalBytes: 10 })));
    terminals.frame("t", { type: "job_update", job: { id: "j1", status: "running", command: "x", startedAt: 1 } });
    await settle();
    expect(requests).toEqual([]); // nobody shows it
    const view = terminals.open("job:j1", () => {});
    await settle();
    expect(requests.map((r) => r.params)).toEqual([
      { jobId: "j1", fromByte: 0, maxBytes: 262144 },
      { jobId: "j1", fromByte: 4, maxBytes: 262144 },
      { jobId: "j1", fromByte: 8, maxBytes: 262144 },
    ]);
    expect(terminals.buffer("job:j1")!.text).toBe(out);
    view.close();
  });

  it("stops at an empty chunk, reads again on activity, and marks output the engine dropped", async () => {
    let phase = 0;
    const { terminals, requests } = makeTerminals(
      jobOutput((from) => {
        if (phase === 0) return { chunk: from === 0 ? "first" : "", nextByte: 5, totalBytes: 100 };
        return { reset: true, chunk: "later", nextByte: 60, totalBytes: 60 };
      }),
    );
    terminals.jobsListed("t", [{ id: "j1", status: "running", startedAt: 1 }]);
    const view = terminals.open("job:j1", () => {});
    await settle();
    expect(requests).toHaveLength(2);
    phase = 1;
    terminals.frame("t", { type: "job_activity", jobId: "j1", totalBytes: 60 });
    await settle();
    expect(requests).toHaveLength(3);
    expect(terminals.buffer("job:j1")!.text).toBe("first\r\n[saída anterior descartada pelo motor]\r\nlater");
    view.close();
  });

  it("reads at most 64 times in a row", async () => {
    const { terminals, requests } = makeTerminals(jobOutput((from) => ({ chunk: "x", nextByte: from + 1, totalBytes: 1000 })));
    terminals.jobsListed("t", [{ id: "j1", status: "running", startedAt: 1 }]);
    terminals.open("job:j1", () => {});
    await settle();
    expect(requests).toHaveLength(64);
  });

  it("keeps the last 1,048,576 characters of a longer output", async () => {
    const big = "a" + "b".repeat(1_048_576);
    const { terminals } = makeTerminals(jobOutput(() => ({ chunk: big, nextByte: big.length, totalBytes: big.length })));
    terminals.jobsListed("t", [{ id: "j1", status: "completed", startedAt: 1, durationMs: 1 }]);
    terminals.open("job:j1", () => {});
    await settle();
    const b = terminals.buffer("job:j1")!;
    expect(b.text.length).toBe(1_048_576);
    expect(b.dropped).toBe(1);
  });

  it("keeps typed keys in order: one job_stdin at a time, what comes meanwhile joined into the next", async () => {
    const held: (() => void)[] = [];
    const { terminals, requests } = makeTerminals({ job_stdin: () => new Promise((resolve) => held.push(() => resolve({}))) });
    terminals.jobsListed("t", [{ id: "in", status: "running", startedAt: 1, stdin: true }]);
    const answers = [..."olá job"].map((key) => terminals.input("job:in", key));
    await settle();
    held.shift()!();
    await settle();
    held.shift()!();
    expect(await Promise.all(answers)).toEqual(Array(7).fill(null));
    expect(requests.map((r) => r.params.data)).toEqual(["o", "lá job"]);
  });

  it("takes input only while running and when the job accepts it; a kill that worked shows killed", async () => {
    const { terminals, requests } = makeTerminals({ job_kill: () => ({ killed: true }) });
    terminals.jobsListed("t", [
      { id: "in", status: "running", startedAt: 1, stdin: true },
      { id: "no", status: "running", startedAt: 2 },
    ]);
    expect(await terminals.input("job:no", "x")).toBe(TERMINAL_TEXTS.noInput);
    expect(await terminals.input("job:in", "y")).toBeNull();
    await terminals.stop("job:in");
    expect(terminals.entry("job:in")!.status).toBe("killed");
    expect(await terminals.input("job:in", "z")).toBe(TERMINAL_TEXTS.noInput);
    expect(requests.map((r) => [r.type, r.params])).toEqual([
      ["job_stdin", { jobId: "in", data: "y" }],
      ["job_kill", { jobId: "in" }],
    ]);
  });
});

describe("terminals of the app's tabs", () => {
  it("fill from the tab's engine: bash calls, listed jobs; closing the tab kills its shells", async () => {
    const native = installNative({ pty_spawn: { pid: 7, shell: "/bin/bash" } }, { jobs_list: { jobs: [{ id: "j1", type: "shell", status: "running", command: "npm run dev", startedAt: 1 }] } });
    const { log } = warnLog();
    const app = new App({ log, newId: () => "tab-1" });
    app.pool.home = "/home/u";
    app.store.paths.value = native.table.brel_paths as never;
    const tab = app.conversations.open({ cwd: "/home/u/p" });
    await app.conversations.wake(tab.id);
    await settle();
    const agent = native.agents[native.agents.length - 1]!;
    agent.emit({ type: "tool_execution_start", toolCallId: "c1", toolName: "bash", args: { command: "echo olá" } });
    agent.emit({ type: "tool_execution_end", toolCallId: "c1", toolName: "bash", result: { content: [{ type: "text", text: "olá\n" }] } });
    await settle();
    const shell = app.terminals.openShell(tab.id, "/home/u/p");
    await settle();
    expect(app.terminals.entries(tab.id).value.map((e) => [e.id, e.status])).toEqual([
      ["job:j1", "running"],
      ["call:c1", "done"],
      [shell.id, "running"],
    ]);
    expect(app.terminals.buffer("call:c1")!.text).toBe("olá\n");
    app.conversations.close(tab.id);
    await settle();
    expect(native.argsOf("pty_kill")).toEqual([{ id: shell.id }]);
    expect(app.terminals.entries(tab.id).value).toEqual([]);
  });
});

describe("bash calls from the stored history", () => {
  const bashRow = (callId: string, command: string, status: "done" | "error" | "running", resultText: string, details: Record<string, unknown> = {}, at = 10) =>
    ({ kind: "tool", id: `r-${callId}`, callId, name: "bash", at, startedAt: at, endedAt: at + 1, status, args: { command }, resultText, details }) as const;

  it("give finished calls their entries with output and exit code, once, newest 50 kept; a closed one does not come back", () => {
    const { terminals } = makeTerminals();
    terminals.historyCalls("t", [
      bashRow("a", "make test", "error", "1 falhou\n", { exitCode: 2 }, 1),
      bashRow("b", "ls", "done", "x\n", {}, 2),
      bashRow("c", "sleep 100", "running", "", {}, 3),
      bashRow("d", "npm run dev &", "done", "", { async: { jobId: "j9" } }, 4),
      { kind: "tool", id: "r-e", callId: "e", name: "read", at: 5, startedAt: 5, status: "done", args: { path: "x" } },
    ]);
    expect(terminals.entries("t").value.map((e) => [e.id, e.status, e.exitCode, e.title])).toEqual([
      ["call:a", "failed", 2, "make test"],
      ["call:b", "done", undefined, "ls"],
    ]);
    expect(terminals.buffer("call:a")!.text).toBe("1 falhou\n");
    terminals.close("call:b");
    terminals.historyCalls("t", [bashRow("a", "make test", "error", "outra"), bashRow("b", "ls", "done", "x\n")]);
    expect(terminals.entries("t").value.map((e) => e.id)).toEqual(["call:a"]);
    expect(terminals.buffer("call:a")!.text).toBe("1 falhou\n");
    const many = Array.from({ length: 60 }, (_, i) => bashRow(`m${i}`, `echo ${i}`, "done", `${i}\n`, {}, 100 + i));
    terminals.historyCalls("u", many);
    const kept = terminals.entries("u").value;
    expect(kept).toHaveLength(50);
    expect(kept[0]!.id).toBe("call:m10");
  });

  it("a call that ran live is not listed twice when the rows come", () => {
    const { terminals } = makeTerminals();
    terminals.frame("t", { type: "tool_execution_start", toolCallId: "c1", toolName: "bash", args: { command: "echo oi" } });
    terminals.frame("t", { type: "tool_execution_end", toolCallId: "c1", toolName: "bash", result: { content: [{ type: "text", text: "oi\n" }] } });
    terminals.historyCalls("t", [bashRow("c1", "echo oi", "done", "oi\n")]);
    expect(terminals.entries("t").value.map((e) => e.id)).toEqual(["call:c1"]);
  });
});

describe("job terminals across engines", () => {
  it("a running job keeps the tab busy; letting the engine go removes its jobs; an ended engine stops its jobs and calls; a new engine's job of the same id starts over", async () => {
    const native = installNative({}, { jobs_list: { jobs: [{ id: "j1", type: "shell", status: "running", command: "npm run dev", startedAt: 1 }] } });
    const { log } = warnLog();
    const app = new App({ log, newId: () => "tab-1" });
    app.pool.home = "/home/u";
    app.store.paths.value = native.table.brel_paths as never;
    const tab = app.conversations.open({ cwd: "/home/u/p" });
    const ids = () => app.terminals.entries(tab.id).value.map((e) => [e.id, e.status]);
    await app.conversations.wake(tab.id);
    await settle();
    expect(ids()).toEqual([["job:j1", "running"]]);
    expect(app.conversations.isBusy(tab.id)).toBe(true);

    // The job ends; the idle engine is let go and its job terminal with it.
    let agent = native.agents.find((a) => a.types.includes("jobs_list"))!;
    agent.emit({ type: "job_update", job: { id: "j1", type: "shell", status: "completed", startedAt: 1, durationMs: 5 } });
    await settle();
    expect(app.conversations.isBusy(tab.id)).toBe(false);
    app.conversations.release(tab.id, "engine");
    await settle();
    expect(ids()).toEqual([]);

    // Woken again, the new engine's job is listed afresh; then that engine dies.
    await app.conversations.wake(tab.id);
    await settle();
    expect(ids()).toEqual([["job:j1", "running"]]);
    app.terminals.buffers.append("job:j1", "saída até aqui\r\n");
    agent = native.agents.filter((a) => a.types.includes("jobs_list")).at(-1)!;
    agent.emit({ type: "tool_execution_start", toolCallId: "c1", toolName: "bash", args: { command: "make" } });
    await settle();
    agent.exit(1);
    await settle();
    expect(app.terminals.entry("job:j1")).toMatchObject({ status: "killed", acceptsInput: false });
    expect(app.terminals.entry("call:c1")!.status).toBe("killed");
    expect(app.terminals.buffer("job:j1")!.text).toBe("saída até aqui\r\n");
    expect(app.conversations.isBusy(tab.id)).toBe(false);

    // The next engine reports a job with the same id: it is a new job, with nothing of the old one.
    await app.conversations.wake(tab.id);
    await settle();
    expect(ids()).toEqual([
      ["job:j1", "running"],
      ["call:c1", "killed"],
    ]);
    expect(app.terminals.buffer("job:j1")!.text).toBe("");
  });
});

describe("keys of the terminal pane", () => {
  const k = (key: string, mods: Partial<{ ctrl: boolean; shift: boolean; alt: boolean; code: string }> = {}) => ({
    key,
    code: mods.code ?? "",
    ctrlKey: !!mods.ctrl,
    shiftKey: !!mods.shift,
    altKey: !!mods.alt,
    metaKey: false,
  });
  it.each([
    [k("C", { ctrl: true, shift: true }), "copy"],
    [k("V", { ctrl: true, shift: true }), "paste"],
    [k("c", { ctrl: true }), null], // Ctrl+C interrupts the program
    [k("v", { ctrl: true }), null],
    [k("F6"), "focusList"],
    [k("~", { ctrl: true, shift: true, code: "Backquote" }), "newShell"],
    [k("ArrowUp"), null],
  ])("in a terminal %j is %s", (e, action) => {
    expect(terminalKeyAction(e)).toBe(action);
  });
  it.each([
    [k("ArrowUp"), "previous"],
    [k("ArrowDown"), "next"],
    [k("Enter"), "focusTerminal"],
    [k("F6"), "focusTerminal"],
    [k("Delete"), "close"],
    [k("Delete", { ctrl: true }), null],
    [k("a"), null],
  ])("in the list %j is %s", (e, action) => {
    expect(listKeyAction(e)).toBe(action);
  });
});
