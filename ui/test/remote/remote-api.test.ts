import { beforeEach, describe, expect, it, vi } from "vitest";
import { newTab } from "../../src/state/tab";
import { ask, b64, fixtureTab, jpegCalls, phone, phoneTestClock, SHA, setUp as phoneSetUp, T0 } from "../remote-double";

let native: typeof phone.native;
let app: typeof phone.app;
const nextRequest = () => phone.nextRequest;

function setUp(...args: Parameters<typeof phoneSetUp>) {
  phoneSetUp(...args);
  native = phone.native;
  app = phone.app;
}

phoneTestClock();
beforeEach(() => {
  jpegCalls.length = 0;
});

describe("phone requests: checks and their texts", () => {
  const big = "x".repeat(12_582_913);
  const cases: [string, unknown, string][] = [
    ["hello", { protocol: 2, device: "x" }, "O app do celular e o do computador estão em versões diferentes: atualize os dois."],
    ["hello", { protocol: "2", device: "x" }, "Campo “protocol” ausente ou inválido."],
    ["hello", { protocol: 1 }, "Campo “device” ausente ou inválido."],
    ["toString", {}, "Pedido desconhecido: toString."],
    ["__proto__", {}, "Pedido desconhecido: __proto__."],
    ["tabs.remove", {}, "Pedido desconhecido: tabs.remove."],
    ["tabs.list", [], "Pedido inválido."],
    ["tabs.list", "x", "Pedido inválido."],
    ["sessions.list", { limit: 1001 }, "Campo “limit” inválido."],
    ["sessions.list", { query: null }, "Campo “query” ausente ou inválido."],
    ["tab.open", { path: "/etc/passwd" }, "Conversa não encontrada no computador."],
    ["tab.close", {}, "Campo “tab” ausente ou inválido."],
    ["tab.close", { tab: "nope" }, "Conversa não encontrada no computador."],
    ["conversation.get", { tab: "t1", limit: 0 }, "Campo “limit” inválido."],
    ["conversation.get", { tab: "t1", limit: 501 }, "Campo “limit” inválido."],
    ["conversation.get", { tab: "t1", limit: 2.5 }, "Campo “limit” inválido."],
    ["conversation.get", { tab: "t1", before: "zz" }, "Mensagem não encontrada nesta conversa."],
    ["conversation.get", {}, "Campo “tab” ausente ou inválido."],
    ["subagent.items", { tab: "t1", id: "ghost" }, "Agente não encontrado nesta conversa."],
    ["image.get", { tab: "t1", ref: "a1:0" }, "Imagem não encontrada nesta conversa."],
    ["image.get", { tab: "t1", ref: "u1:1" }, "Imagem não encontrada nesta conversa."],
    ["image.get", { tab: "t1", ref: "n1:0" }, "Imagem não encontrada nesta conversa."],
    ["image.get", { tab: "t1", ref: "u1:0", max: 15 }, "Campo “max” inválido."],
    ["prompt.send", { tab: "ro", text: "oi" }, "Esta conversa é somente leitura: outro brel está trabalhando nela."],
    ["prompt.send", { tab: "t1", text: "  \n " }, "Mensagem vazia."],
    ["prompt.send", { tab: "t1", text: "oi", images: Array(7).fill({ mimeType: "image/png", data: "aa" }) }, "No máximo 6 imagens por mensagem."],
    ["prompt.send", { tab: "t1", text: "oi", images: "x" }, "Campo “images” inválido."],
    ["prompt.send", { tab: "t1", text: "oi", images: [1] }, "Pedido inválido."],
    ["prompt.send", { tab: "t1", text: "oi", images: [{ mimeType: "text/plain", data: "aa" }] }, "Só imagens podem ser anexadas."],
    ["prompt.send", { tab: "t1", text: "oi", images: [{ mimeType: "image/png", data: "" }] }, "Anexo vazio."],
    ["prompt.send", { tab: "t1", text: "oi", images: [{ mimeType: "image/png", data: big }] }, "Anexo acima de 12 MB."],
    ["prompt.abort", { tab: "ro" }, "Esta conversa é somente leitura: outro brel está trabalhando nela."],
    ["pending.answer", { tab: "t1", id: "nope" }, "Este pedido já foi respondido ou não existe mais."],
    ["queue.send", { tab: "t1", kind: "later", text: "x" }, "Tipo de mensagem na fila desconhecido."],
    ["queue.send", { tab: "t1", kind: "steering", text: "outra" }, "Esta mensagem já saiu da fila."],
    ["model.set", { tab: "t1", provider: "p", id: "m9" }, "Modelo desconhecido neste computador."],
    ["thinking.set", { tab: "t1", level: "ultra" }, "Nível de raciocínio desconhecido."],
    ["settings.set", { patch: 1 }, "Campo “patch” ausente ou inválido."],
    ["settings.set", { patch: { foo: 1 } }, "Configuração desconhecida: foo."],
    ["settings.set", { patch: { scheme: "blue" } }, "Esquema de cores desconhecido."],
    ["settings.set", { patch: { thinkingView: "all" } }, "Modo de raciocínio na tela desconhecido."],
    ["settings.set", { patch: { zoom: 0.4 } }, "Zoom fora do intervalo (50% a 200%)."],
    ["settings.set", { patch: { windowsChats: "y" } }, "Campo “windowsChats” inválido."],
    ["settings.set", { patch: { notify: { enabled: "y" } } }, "Campo “notify.enabled” inválido."],
    ["settings.set", { patch: { notify: { sound: 1 } } }, "Campo “notify.sound” inválido."],
    ["audio.transcribe", { mimeType: "video/mp4", data: "aa" }, "Formato de áudio inválido."],
    ["audio.transcribe", { mimeType: "audio/ogg", data: "aa" }, "O áudio pelo celular ainda não está disponível neste computador."],
    ["audio.speak", { text: "  " }, "Texto vazio."],
    ["audio.speak", { text: "oi" }, "O áudio pelo celular ainda não está disponível neste computador."],
    ["terminal.output", { tab: "t1", id: "pty:x" }, "Este terminal não está mais no computador."],
    ["files.diff", { tab: "t1", path: "/etc/passwd" }, "Este arquivo não está entre os alterados no último turno."],
  ];
  it.each(cases)("%s %j fails with its text", async (method, params, text) => {
    setUp();
    fixtureTab("t1");
    fixtureTab("ro", { readOnly: true });
    const answer = await ask(method, params);
    expect(answer).toEqual({ id: nextRequest(), error: text });
    // A check failure is not logged.
    expect(app.log.recent().some((r) => r.message === "remote.request.failed")).toBe(false);
  });

  it("gives any other failure the general text, logged with the method; a failed answer is logged too", async () => {
    setUp({ shared_files_list: new Error("disco cheio"), remote_respond: new Error("sem host") });
    const answer = await ask("files.list");
    expect(answer.error).toBe("O computador não conseguiu atender este pedido. Tente de novo.");
    const records = app.log.recent();
    expect(records.find((r) => r.message === "remote.request.failed")).toMatchObject({ level: "error", area: "remote" });
    expect(JSON.stringify(records.find((r) => r.message === "remote.request.failed"))).toContain("files.list");
    expect(records.find((r) => r.message === "remote.respond.failed")).toMatchObject({ level: "warn" });
  });
});

describe("phone requests: results", () => {
  it("answers hello with the computer's name and version", async () => {
    setUp();
    expect((await ask("hello", { protocol: 1, device: "Pixel" })).result).toEqual({ protocol: 1, host: "estudio", version: "0.26.8", features: ["files"] });
  });

  it("lists a fixture tab as its golden summary, the saved session's pin and time for a tab without rows", async () => {
    setUp();
    app.store.sessions.value = [{ path: "/s/empty.jsonl", id: "e", cwd: "/x", title: "Vazia", startedAt: 1, updatedAt: T0 + 5000, sizeBytes: 1, source: "app", pinned: true }];
    fixtureTab("t1");
    const empty = newTab({ id: "empty", area: "code", cwd: "/x/", sessionFile: "/s/empty.jsonl" });
    const fresh = newTab({ id: "fresh", area: "code", cwd: "/" });
    app.store.tabs.value = [...app.store.tabs.peek(), empty, fresh];
    app.store.activeId.value = "t1";
    const { result } = await ask("tabs.list", null);
    expect(result).toEqual({
      tabs: [
        { id: "fresh", title: "Nova conversa", folder: "", status: "idle", pending: 0 },
        { id: "empty", title: "empty", folder: "x", status: "idle", pending: 0, sessionPath: "/s/empty.jsonl", updatedAt: T0 + 5000, pinned: true },
        {
          id: "t1",
          title: "Refatorar",
          folder: "proj",
          status: "idle",
          pending: 0,
          model: { provider: "p", id: "m1", name: "Modelo 1", reasoning: true },
          thinking: "xhigh",
          thinkingLevel: "max",
          thinkingLevels: ["off", "low", "high"],
          updatedAt: T0 + 2000,
          sessionPath: "/s/t1.jsonl",
          preview: "Pronto: veja parse.ts.",
          changed: 1,
          changedFiles: [{ path: "src/parse.ts", added: 2, removed: 1 }],
          sentFile: { id: "F1", sha256: SHA, name: "r.pdf", size: 10, mime: "application/pdf" },
          queue: [
            { kind: "steering", text: "mude isto" },
            { kind: "followUp", text: "depois" },
          ],
        },
      ],
      active: "t1",
    });
  });

  it("answers conversation.get with golden rows, windows by before, and an empty window before the first row", async () => {
    setUp();
    fixtureTab("t1");
    const all = await ask("conversation.get", { tab: "t1" });
    const r = all.result as { items: unknown[]; more: boolean; pending: unknown[] };
    expect(r.more).toBe(false);
    expect(r.pending).toEqual([]);
    expect(r.items).toEqual([
      { kind: "user", id: "u1", text: "Arrume o **parser**", at: T0, images: [{ ref: "u1:0", mimeType: "image/png", name: "imagem-1.png" }] },
      { kind: "tool", id: "c1", name: "edit", title: "src/parse.ts", status: "done", output: "ok", startedAt: T0 + 500, endedAt: T0 + 900 },
      {
        kind: "tool",
        id: "c2",
        name: "send_file",
        title: "send_file",
        status: "done",
        file: { id: "F1", sha256: SHA, name: "r.pdf", size: 10, mime: "application/pdf" },
        startedAt: T0 + 950,
        endedAt: T0 + 960,
      },
      { kind: "assistant", id: "a1", text: "Pronto: veja `parse.ts`.", thinking: "pensei", model: "m1", at: T0 + 1000 },
      { kind: "notice", id: "n1", level: "info", text: "aviso", at: T0 + 2000 },
    ]);
    const page = (await ask("conversation.get", { tab: "t1", before: "a1", limit: 2 })).result as { items: { id: string }[]; more: boolean };
    expect(page.items.map((i) => i.id)).toEqual(["c1", "c2"]);
    expect(page.more).toBe(true);
    expect((await ask("conversation.get", { tab: "t1", before: "u1" })).result).toMatchObject({ items: [], more: false });
    expect((await ask("conversation.get", { tab: null })).result).toEqual({ items: [], more: false, pending: [] });
  });

  it("lists saved sessions by time, filtered by title, with previews; a failed preview read is logged and left out", async () => {
    const sessions = [
      { path: "/s/1.jsonl", id: "1", cwd: "/p/um", title: "Ajuste do ÍNDICE", startedAt: 1, updatedAt: 10, sizeBytes: 1, source: "app", pinned: false },
      { path: "/s/2.jsonl", id: "2", cwd: "/p/dois", title: "", firstPrompt: "índice novo", startedAt: 1, updatedAt: 20, sizeBytes: 1, source: "app", pinned: true },
      { path: "/s/3.jsonl", id: "3", cwd: "/p/tres", title: "outra", startedAt: 1, updatedAt: 30, sizeBytes: 1, source: "app", pinned: false },
    ];
    setUp({ sessions_list: sessions, session_last_messages: { "/s/2.jsonl": { user: true, text: "faça o `índice`" } } });
    const { result } = await ask("sessions.list", { query: "  ÍNDICE " });
    expect(result).toEqual({
      sessions: [
        { path: "/s/2.jsonl", title: "índice novo", folder: "dois", updatedAt: 20, pinned: true, preview: "Você: faça o índice" },
        { path: "/s/1.jsonl", title: "Ajuste do ÍNDICE", folder: "um", updatedAt: 10 },
      ],
    });
    native.table.session_last_messages = new Error("sem arquivo");
    const limited = (await ask("sessions.list", { limit: 1 })).result as { sessions: { path: string }[] };
    expect(limited.sessions.map((s) => s.path)).toEqual(["/s/3.jsonl"]);
    expect(app.log.recent().some((r) => r.message === "remote.previews.failed")).toBe(true);
  });

  it("scales an image only when it is larger than max, as JPEG 0.85", async () => {
    setUp();
    fixtureTab("t1");
    expect((await ask("image.get", { tab: "t1", ref: "u1:0", max: 8192 })).result).toEqual({ mimeType: "image/png", data: b64("800x400") });
    expect(jpegCalls).toEqual([]);
    expect((await ask("image.get", { tab: "t1", ref: "u1:0", max: 100 })).result).toEqual({ mimeType: "image/jpeg", data: b64("jpeg 100x50") });
    expect(jpegCalls).toEqual([{ width: 100, height: 50, quality: 0.85 }]);
  });

  it("reads a blob image from the agent's blobs folder only by its checked digest", async () => {
    setUp({ fs_read_bytes: (a: Record<string, unknown>) => ({ base64: b64("10x10"), size: 5, mtime: 1, asked: a }) });
    fixtureTab("t1", {
      items: [
        {
          kind: "user",
          id: "u9",
          at: T0,
          text: "x",
          images: [
            { mimeType: "image/png", data: `blob:sha256:${"b".repeat(64)}` },
            { mimeType: "image/png", data: "blob:sha256:../../etc/passwd" },
          ],
        },
      ],
    });
    expect((await ask("image.get", { tab: "t1", ref: "u9:0" })).result).toEqual({ mimeType: "image/png", data: b64("10x10") });
    expect(native.argsOf("fs_read_bytes")).toEqual([{ path: `/a/blobs/${"b".repeat(64)}`, maxBytes: 33_554_432 }]);
    // Anything else is inline data: it is decoded, never read from a path.
    expect((await ask("image.get", { tab: "t1", ref: "u9:1" })).error).toBe("Esta imagem não está mais disponível no computador.");
    expect(native.argsOf("fs_read_bytes")).toHaveLength(1);
  });

  it("settings.set with zoom 3 and scheme dark changes nothing; a valid patch changes everything together", async () => {
    setUp();
    const before = app.store.prefs.value;
    expect((await ask("settings.set", { patch: { scheme: "dark", zoom: 3 } })).error).toBe("Zoom fora do intervalo (50% a 200%).");
    expect(app.store.prefs.value).toBe(before);
    const ok = await ask("settings.set", { patch: { scheme: "dark", zoom: 1.5, notify: { enabled: false, sound: false } } });
    expect(ok.result).toEqual({
      settings: {
        scheme: "dark",
        shell: "velto",
        shells: [{ id: "velto", name: "Velto" }],
        thinkingView: "min",
        zoom: 1.5,
        windowsChats: true,
        notify: { enabled: false, sound: false },
        voice: { transcribe: false, speak: false },
      },
    });
    expect(app.store.prefs.value.notify).toMatchObject({ banner: false, native: false });
  });

  it("cuts a long diff at the last line end before 204,800 units; without the edit's own diff asks git for this path only", async () => {
    const long = Array.from({ length: 30_000 }, (_, i) => `+line ${i}`).join("\n");
    setUp({ git_diff_file: `--- a\n+++ b\n@@\n-x\n+y\n+z\n` });
    fixtureTab("t1", {
      items: [
        { kind: "user", id: "u1", at: T0, text: "x" },
        { kind: "tool", id: "e1", callId: "e1", at: T0, name: "write", args: { path: "big.txt" }, status: "done", startedAt: T0, details: { diff: long } },
        { kind: "tool", id: "e2", callId: "e2", at: T0, name: "edit", args: { path: "plain.txt" }, status: "done", startedAt: T0, details: {} },
      ],
    });
    const big = (await ask("files.diff", { tab: "t1", path: "big.txt" })).result as { diff: string; cut?: boolean; file: unknown };
    expect(big.cut).toBe(true);
    expect(big.diff.length).toBeLessThanOrEqual(204_800);
    expect(long.startsWith(big.diff)).toBe(true);
    expect(long[big.diff.length]).toBe("\n");
    expect(big.file).toEqual({ path: "big.txt", added: 30_000, removed: 0 });
    const plain = (await ask("files.diff", { tab: "t1", path: "plain.txt" })).result;
    expect(plain).toEqual({ file: { path: "plain.txt", added: 2, removed: 1 }, diff: "--- a\n+++ b\n@@\n-x\n+y\n+z\n" });
    expect(native.argsOf("git_diff_file")).toEqual([{ root: "/home/u/proj", path: "plain.txt" }]);
  });

  it("lists shared files with their conversation", async () => {
    setUp();
    fixtureTab("t1");
    expect((await ask("files.list")).result).toEqual({
      files: [{ id: "F1", sha256: SHA, name: "r.pdf", size: 10, mime: "application/pdf", createdAt: T0, conversation: { title: "Refatorar", tabId: "t1", sessionFile: "/s/t1.jsonl" } }],
    });
  });
});

describe("terminal output for phones", () => {
  it("follows a cursor, and one from before a reset gets the last 16,384 units again", async () => {
    setUp();
    fixtureTab("t1");
    const terminals = app.terminals;
    terminals.frame("t1", { type: "tool_execution_start", toolCallId: "b1", toolName: "bash", args: { command: "make" } });
    const id = "call:b1";
    terminals.frame("t1", { type: "tool_execution_update", toolCallId: "b1", toolName: "bash", partialResult: { content: [{ type: "text", text: "a".repeat(20_000) }] } });
    const first = (await ask("terminal.output", { tab: "t1", id })).result as { text: string; cursor: string; reset: boolean; cut?: boolean; terminal: { id: string } };
    expect(first.reset).toBe(true);
    expect(first.cut).toBe(true);
    expect(first.text).toHaveLength(16_384);
    expect(first.terminal).toMatchObject({ id, kind: "call", title: "make", status: "running" });
    terminals.frame("t1", { type: "tool_execution_update", toolCallId: "b1", toolName: "bash", partialResult: { content: [{ type: "text", text: "a".repeat(20_000) + "bc" }] } });
    const next = (await ask("terminal.output", { tab: "t1", id, after: first.cursor })).result as { text: string; cursor: string; reset: boolean };
    expect(next).toMatchObject({ text: "bc", reset: false });
    // The output is written anew (not a continuation): the old cursor no longer counts.
    terminals.frame("t1", { type: "tool_execution_update", toolCallId: "b1", toolName: "bash", partialResult: { content: [{ type: "text", text: "novo" }] } });
    const after = (await ask("terminal.output", { tab: "t1", id, after: next.cursor })).result as { text: string; cursor: string; reset: boolean; cut?: boolean };
    expect(after).toMatchObject({ text: "novo", reset: true });
    expect(after.cut).toBeUndefined();
    expect(after.cursor.split(".")[1]).not.toBe(next.cursor.split(".")[1]);
  });

  it("holds a followed terminal open like a shown view, and lets it go 15 s after the last read", async () => {
    setUp();
    fixtureTab("t1");
    app.terminals.frame("t1", { type: "tool_execution_start", toolCallId: "b2", toolName: "bash", args: { command: "ls" } });
    const first = (await ask("terminal.output", { tab: "t1", id: "call:b2" })).result as { cursor: string };
    expect(app.terminals.buffer("call:b2")!.viewers).toBe(1);
    await vi.advanceTimersByTimeAsync(14_000);
    await ask("terminal.output", { tab: "t1", id: "call:b2", after: first.cursor });
    await vi.advanceTimersByTimeAsync(14_000);
    expect(app.terminals.buffer("call:b2")!.viewers).toBe(1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(app.terminals.buffer("call:b2")!.viewers).toBe(0);
    // The key was forgotten with it: the old cursor starts over.
    expect((await ask("terminal.output", { tab: "t1", id: "call:b2", after: first.cursor })).result).toMatchObject({ reset: true });
  });
});
