import { describe, expect, it } from "vitest";
import { App } from "../../src/app/app";
import { Accounts, readCatalog, scrub } from "../../src/settings/accounts";
import { Speech, describeProgress, readCatalogue } from "../../src/settings/voice";
import { formatSize } from "../../src/setup/records";
import { eachTestOnFakeTimers, type FakeAgent, HOLD, installNative, RpcFailure, settle } from "../native";
import { quietLog } from "../helpers";

eachTestOnFakeTimers();

/** A booted application with a live conversation engine and the control engine's replies. */
async function boot(replies: Record<string, unknown>) {
  const native = installNative({}, replies);
  const log = quietLog();
  const app = new App({ log });
  await app.initApp();
  const tab = app.conversations.open({ cwd: "/home/u" });
  await settle(100);
  await app.conversations.wake(tab.id);
  const control = () => native.agents.find((a) => a.procId === "control" && !a.exited);
  return { native, app, log, control };
}

function accountsFor(app: App, storage: Map<string, string>) {
  const opened: string[] = [];
  const refreshed: string[] = [];
  const accounts = new Accounts({
    control: app.control,
    refreshEngines: (id) => refreshed.push(id),
    openUrl: async (url) => void opened.push(url),
    storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
    log: app.log,
  });
  return { accounts, opened, refreshed };
}

const flowFrame = (agent: FakeAgent | undefined, frame: Record<string, unknown>) => agent!.emit({ type: "auth_flow", ...frame });

describe("a login through auth_flow frames", () => {
  const SECRET = "codigo-secreto-98765";

  it("opens the address, asks, sends the answer and ends, with the answer nowhere but the request", async () => {
    let early: FakeAgent | undefined;
    const { native, app, log, control } = await boot({
      auth_catalog: { providers: [{ id: "acme", name: "Acme", status: "missing", logins: [{ id: "acme-oauth", label: "Acme" }], apiKey: true }] },
      auth_check: { providers: { acme: { status: "ready", account: "eu@acme" } }, checkedAt: 5 },
      // The first step comes before the reply that names the flow.
      auth_login_start: (_req: unknown, agent: FakeAgent) => {
        early = agent;
        agent.emit({ type: "auth_flow", flowId: "f1", phase: "open_url", url: "https://login.acme.test/a", instructions: "Entre no navegador" });
        return { flowId: "f1" };
      },
    });
    const storage = new Map<string, string>();
    const { accounts, opened, refreshed } = accountsFor(app, storage);
    await accounts.load();
    expect(accounts.vendors.value[0]?.providers[0]).toMatchObject({ id: "acme", acceptsKey: true, logins: [{ id: "acme-oauth", label: "Acme" }] });

    const started = accounts.startLogin("acme", "acme-oauth");
    await settle();
    await started;
    expect(early).toBeDefined();
    expect(accounts.login.value).toMatchObject({ flowId: "f1", phase: "waiting", url: "https://login.acme.test/a", instructions: "Entre no navegador" });
    expect(opened).toEqual(["https://login.acme.test/a"]);
    // Another flow's frames change nothing.
    flowFrame(control(), { flowId: "other", phase: "error", error: "x" });
    flowFrame(control(), { flowId: "f1", phase: "prompt", promptId: "code", message: "Cole o código", secret: true });
    await settle();
    expect(accounts.login.value).toMatchObject({ phase: "prompt", prompt: { promptId: "code", message: "Cole o código", secret: true } });
    await expect(accounts.startLogin("acme", "acme-oauth")).rejects.toThrow("Já há um login em andamento.");

    const answered = accounts.answer(SECRET);
    await settle();
    await answered;
    const input = control()!.requests.find((r) => r.type === "auth_flow_input");
    expect(input).toMatchObject({ flowId: "f1", promptId: "code", value: SECRET });
    expect(accounts.login.value?.prompt).toBeUndefined();

    flowFrame(control(), { flowId: "f1", phase: "done", status: "ready" });
    await settle();
    expect(accounts.login.value?.phase).toBe("done");
    expect(refreshed).toEqual(["acme"]);
    await settle(1000);
    // The check that follows a login brings the account.
    expect(accounts.checks.value.acme?.status).toMatchObject({ tone: "ready", detail: "eu@acme" });

    // Only the request to the control engine carries the answer.
    const elsewhere = native.calls.filter((c) => !(c.cmd === "brel_write" && c.args.procId === "control"));
    expect(JSON.stringify(elsewhere)).not.toContain(SECRET);
    expect(JSON.stringify(log.recent())).not.toContain(SECRET);
    expect(JSON.stringify([...storage.values()])).not.toContain(SECRET);
    expect(JSON.stringify(accounts.login.value)).not.toContain(SECRET);
    app.dispose();
  });

  it("the control engine exiting mid-login ends it with the engine's text, and the next login starts a new engine", async () => {
    const { app, control } = await boot({ auth_login_start: { flowId: "f2" } });
    const { accounts } = accountsFor(app, new Map());
    await accounts.startLogin("acme", "acme-oauth").then(() => settle());
    flowFrame(control(), { flowId: "f2", phase: "prompt", promptId: "p", message: "Código?" });
    await settle();
    const first = control()!;
    first.exit(1);
    await settle();
    expect(accounts.login.value).toMatchObject({ phase: "error", error: "O motor foi encerrado durante o login. Tente de novo." });
    // A frame that arrives late changes nothing.
    expect(app.store.controlReady.value).toBe(false);
    accounts.dismissLogin();
    expect(accounts.login.value).toBeUndefined();
    const again = accounts.startLogin("acme", "acme-oauth");
    await settle();
    await again;
    expect(control()).not.toBe(first);
    expect(accounts.login.value).toMatchObject({ flowId: "f2", phase: "waiting" });
    app.dispose();
  });

  it("an exit while auth_login_start waits gives the same text, not the exit message", async () => {
    const { app, control } = await boot({ auth_login_start: HOLD });
    const { accounts } = accountsFor(app, new Map());
    const started = accounts.startLogin("acme", "acme-oauth");
    await settle();
    control()!.exit(null);
    await settle();
    await started;
    expect(accounts.login.value?.error).toBe("O motor foi encerrado durante o login. Tente de novo.");
    app.dispose();
  });
});

describe("API keys", () => {
  it("a refused key's error never shows the key; a saved one refreshes every engine", async () => {
    const KEY = "sk-live-0123456789";
    const { app, log, control } = await boot({
      auth_set_api_key: (req: Record<string, unknown>) => (req.key === KEY ? new RpcFailure(`invalid key ${KEY}`) : { status: "ready" }),
    });
    const { accounts, refreshed } = accountsFor(app, new Map());
    expect(await accounts.setApiKey("acme", `  ${KEY} `)).toBe(false);
    expect(control()!.requests.find((r) => r.type === "auth_set_api_key")).toMatchObject({ providerId: "acme", key: KEY });
    expect(accounts.notice.value).toEqual({ providerId: "acme", ok: false, text: "Falhou: invalid key [redigido]" });
    expect(JSON.stringify(log.recent())).not.toContain(KEY);
    expect(await accounts.setApiKey("acme", "sk-other-key")).toBe(true);
    expect(refreshed).toEqual(["acme"]);
    expect(accounts.checks.value.acme?.status.tone).toBe("ready");
    app.dispose();
  });

  it("auth_refresh reaches every live conversation engine through the application's store", async () => {
    const { native, app } = await boot({});
    const real = app.accounts;
    // A logout counts as a login change.
    await real.logout("acme").then(() => settle());
    const conversation = native.agents.find((a) => a.procId.startsWith("warm") && !a.exited)!;
    expect(conversation.requests.filter((r) => r.type === "auth_refresh")).toEqual([expect.objectContaining({ providerId: "acme" })]);
    app.dispose();
  });

  it.each([
    ["short texts are kept", "a key abc", "abc", "a key abc"],
    ["every copy is blotted out", "k=sk-1234 and sk-1234", "sk-1234", "k=[redigido] and [redigido]"],
  ])("scrub: %s", (_name, text, secret, out) => {
    expect(scrub(text, secret)).toBe(out);
  });

  it("reads a catalogue of vendors and caches no secret", () => {
    const vendors = readCatalog({
      vendors: [{ id: "v", name: "Vendor", providers: [{ id: "p", status: { state: "expired" }, apiKey: true, token: "t0k", baseUrl: "https://x" }, { name: "no id" }] }],
    });
    expect(vendors).toEqual([
      {
        id: "v",
        name: "Vendor",
        providers: [{ id: "p", name: "p", vendor: "v", status: { tone: "expired", text: "expired" }, logins: [], acceptsKey: true, custom: false, fields: { baseUrl: "https://x" } }],
      },
    ]);
  });
});

describe("speech models", () => {
  const CATALOGUE = {
    stt: [{ id: "whisper-small", languages: ["pt"], badges: ["rápido"], state: "absent" }],
    tts: [{ id: "piper-pt", languages: ["pt-BR"], badges: [], installed: true, voices: [{ id: "faber", name: "Faber", lang: "pt-BR" }] }],
    selected: { stt: null, tts: { modelId: "piper-pt", voice: "faber" } },
  };

  it("a download shows its progress by phase and ends ready; the engine's end forgets the catalogue", async () => {
    const { app, control } = await boot({ speech_models: CATALOGUE });
    const speech = new Speech({ control: app.control, log: app.log });
    await speech.load();
    expect(speech.catalogue.value?.selected).toEqual({ tts: "piper-pt", voice: "faber" });
    expect(speech.catalogue.value?.tts[0]?.state).toBe("ready");
    await speech.download("stt", "whisper-small");
    expect(control()!.requests.find((r) => r.type === "speech_download")).toMatchObject({ kind: "stt", modelId: "whisper-small" });
    const progress = (f: Record<string, unknown>) => control()!.emit({ type: "speech_progress", kind: "stt", id: "whisper-small", ...f });
    const shown = () => describeProgress(speech.progress.value["stt:whisper-small"]!, formatSize);

    const steps: [Record<string, unknown>, { phase: string; bytes: string; share: number | undefined }][] = [
      [
        { state: "downloading", phase: "runtime", phaseIndex: 0, phaseCount: 4 },
        { phase: "ambiente de execução (etapa 1 de 4)", bytes: "", share: undefined },
      ],
      [
        { state: "downloading", phase: "weights", phaseIndex: 3, phaseCount: 4, loaded: 5 * 1024 * 1024, total: 20 * 1024 * 1024, bytesPerSec: 1024 * 1024 },
        { phase: "pesos do modelo (etapa 4 de 4)", bytes: "5 MB de 20 MB · 1 MB/s", share: 0.25 },
      ],
    ];
    for (const [frame, expected] of steps) {
      progress(frame);
      await settle();
      expect(shown()).toEqual(expected);
      expect(speech.catalogue.value?.stt[0]?.state).toBe("downloading");
    }
    progress({ state: "ready" });
    await settle();
    expect(speech.progress.value).toEqual({});
    expect(speech.catalogue.value?.stt[0]?.state).toBe("ready");

    // A failed download keeps its text until the next try.
    progress({ state: "error", error: "sem espaço em disco" });
    await settle();
    expect(speech.progress.value["stt:whisper-small"]).toEqual({ state: "error", error: "sem espaço em disco" });

    control()!.exit(0);
    await settle();
    expect(speech.catalogue.value).toBeUndefined();
    expect(speech.progress.value).toEqual({});
    app.dispose();
  });

  it("select, preview and remove send their requests; a failed download leaves the model as it was", async () => {
    const { app, control } = await boot({ speech_models: CATALOGUE, speech_download: new RpcFailure("rede indisponível") });
    const speech = new Speech({ control: app.control, log: app.log });
    await speech.load();
    await speech.select("stt", "whisper-small");
    await speech.preview("piper-pt", "faber", "pt-BR");
    await speech.remove("tts", "piper-pt");
    const sent = control()!
      .requests.filter((r) => String(r.type).startsWith("speech_") || r.type === "tts_preview")
      .map(({ id: _id, ...r }) => r);
    expect(sent).toEqual([
      { type: "speech_models" },
      { type: "speech_select", kind: "stt", modelId: "whisper-small" },
      { type: "tts_preview", modelId: "piper-pt", voice: "faber", lang: "pt-BR" },
      { type: "speech_remove", kind: "tts", modelId: "piper-pt" },
    ]);
    expect(speech.catalogue.value?.selected.stt).toBe("whisper-small");
    expect(speech.catalogue.value?.tts[0]?.state).toBe("absent");
    expect(await speech.download("stt", "whisper-small")).toBe(false);
    expect(speech.progress.value).toEqual({});
    expect(speech.actionError.value).toEqual({ key: "stt:whisper-small", text: "Falhou: rede indisponível" });
    app.dispose();
  });

  it.each([
    ["a list", []],
    ["no tts list", { stt: [], selected: {} }],
    ["a selection that is not an object", { stt: [], tts: [], selected: "x" }],
  ])("refuses a catalogue with %s", (_name, reply) => {
    expect(() => readCatalogue(reply)).toThrow("O motor respondeu um catálogo de voz que o app não reconhece.");
  });
});

describe("control engine frames", () => {
  it("models_updated reloads the model list, and frame subscribers follow a new control engine", async () => {
    let models = [{ provider: "p", id: "m1" }];
    const { app, control } = await boot({ get_available_models: () => ({ models }) });
    await app.control.ensure();
    await app.control.loadModels();
    expect(app.store.models.value.map((m) => m.id)).toEqual(["m1"]);
    const seen: string[] = [];
    app.control.onFrame((f) => seen.push(f.type));
    models = [{ provider: "p", id: "m2" }];
    control()!.emit({ type: "models_updated" });
    await settle();
    expect(app.store.models.value.map((m) => m.id)).toEqual(["m2"]);
    control()!.exit(0);
    await settle();
    await app.control.ensure();
    control()!.emit({ type: "speech_progress", kind: "stt", id: "x", state: "ready" });
    await settle();
    expect(seen).toEqual(["models_updated", "speech_progress"]);
    app.dispose();
  });
});
