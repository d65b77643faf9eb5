// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { RemoteSection, tunnelLine } from "../../src/views/remote/remote-section";
import { RemoteStore, type RemoteCall } from "../../src/remote/store";
import { withApp } from "../with-app";
import { quietLog } from "../helpers";

const T0 = 1_700_000_000_000;
// Device times are whole seconds, as devices.json keeps them.
const seconds = (ms: number) => Math.floor(ms / 1000);
const device = (id: string, name: string, lastSeen: number | null) => ({ id, name, pairedAt: seconds(T0), lastSeen });
const status = (over: Record<string, unknown> = {}) => ({
  enabled: true,
  running: true,
  hostName: "estudio",
  devices: [device("d1", "Pixel", seconds(T0 - 120_000)), device("d2", "iPhone", null), device("d3", "Tablet", seconds(T0 - 3 * 86_400_000))],
  sessions: 1,
  error: null,
  ...over,
});
const tunnel = { state: "up", host: "abc.example.net", error: null, expired: false };

let calls: { name: string; args: unknown }[];
let answers: Record<string, unknown>;
let root: HTMLElement;

function mount() {
  calls = [];
  const call = (async (name: string, args: unknown) => {
    calls.push({ name, args });
    const a = answers[name];
    if (a instanceof Error) throw new Error(a.message);
    return typeof a === "function" ? (a as (x: unknown) => unknown)(args) : structuredClone(a);
  }) as RemoteCall;
  const store = new RemoteStore(call, quietLog(), () => Date.now());
  root = document.createElement("div");
  document.body.appendChild(root);
  act(() => render(withApp({ remote: { store } }, <RemoteSection />), root));
  return store;
}

const $ = (sel: string) => root.querySelector(sel) as HTMLElement | null;
const click = async (sel: string) => {
  await act(async () => $(sel)!.click());
  await flush();
};
async function flush() {
  for (let i = 0; i < 5; i++) await act(async () => Promise.resolve());
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval", "Date"] });
  vi.setSystemTime(T0);
  answers = {
    remote_status: status(),
    remote_mode_get: { mode: "auto", ownServer: false, tunnel },
    remote_relay_get: { url: null, configured: false },
    shared_files_list: [{ id: "F1", sha256: "a".repeat(64), name: "r.pdf", size: 2048, mime: "application/pdf", createdAt: T0, sessionFile: "/s/a.jsonl" }],
    shared_files_usage: { bytes: 2048, files: 1 },
    remote_pair_begin: { display: "ABCD-EFGH-JKLM", qrOnly: false, expiresInMs: 180_000, qrSize: 21, qrModules: "1".repeat(21 * 21) },
    remote_pair_cancel: null,
    remote_pair_answer: null,
    remote_revoke: status({ devices: [device("d2", "iPhone", null)] }),
    shared_file_remove: null,
    shared_files_clear: { bytes: 0, files: 0 },
  };
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
  vi.useRealTimers();
});

describe("the remote control section", () => {
  it("shows status, mode, tunnel, devices with last seen, and files with usage", async () => {
    mount();
    await flush();
    expect(($("[data-remote=enabled]") as HTMLInputElement).checked).toBe(true);
    expect($("[data-remote=status]")!.textContent).toContain("1 celular conectado");
    expect($("[data-remote=status]")!.textContent).toContain("“estudio”");
    expect($("[data-remote=mode] [data-value=auto]")!.getAttribute("aria-pressed")).toBe("true");
    // The settings page's own controls and heading: no native group, radios or second title.
    expect($("[data-remote=enabled]")!.getAttribute("role")).toBe("switch");
    expect($("[data-remote=section] fieldset, [data-remote=section] input[type=radio], [data-remote=section] h2")).toBeNull();
    expect($("[data-remote=tunnel]")!.textContent).toBe("Túnel no ar: abc.example.net");
    expect($("[data-device=d1]")!.textContent).toContain("Visto por último há 2 min");
    expect($("[data-device=d3]")!.textContent).toContain("Visto por último há 3 d");
    expect($("[data-device=d2]")!.textContent).toContain("Nunca conectou");
    expect($("[data-remote=usage]")!.textContent).toBe("1 arquivo · 2 KB");
    expect(($("input[name=relay-token]") as HTMLInputElement).type).toBe("password");
  });

  it.each([
    [{ state: "", host: null, error: null, expired: false }, ["Túnel: ainda não iniciou."]],
    [{ state: "starting", host: null, error: "o túnel fechou", expired: false }, ["Túnel: abrindo…", "Último erro: o túnel fechou"]],
    [
      { state: "reserve", host: "a.b", error: "x", expired: true },
      ["Túnel fora do ar: o celular só chega a este computador pela rede local.", "A versão do programa do túnel não é mais aceita: atualize o aplicativo."],
    ],
    [{ state: "off", host: null, error: null, expired: false }, ["Túnel: desligado."]],
  ])("words the tunnel %j", (state, lines) => {
    expect(tunnelLine(state)).toEqual(lines);
  });

  it("follows connections and devices as the host reports them", async () => {
    const store = mount();
    await flush();
    await act(async () => store.sessionsChanged([3, 5]));
    expect($("[data-remote=status]")!.textContent).toContain("2 celulares conectados");
    await act(async () => store.devices([device("d2", "iPhone", seconds(Date.now()))]));
    expect($("[data-device=d2]")!.textContent).toContain("Visto por último agora");
    expect($("[data-device=d1]")).toBeNull();
    await act(async () => store.sessionsChanged([]));
    expect($("[data-remote=status]")!.textContent).toContain("0 celulares conectados");
  });

  it("revokes a phone only after the confirmation", async () => {
    const store = mount();
    await flush();
    await click("[data-device=d1] [data-remote=revoke]");
    expect(calls.some((c) => c.name === "remote_revoke")).toBe(false);
    expect($("[data-remote=revoke-confirm]")!.textContent).toContain("“Pixel”");
    await click("[data-remote=revoke-cancel]");
    expect($("[data-remote=revoke-confirm]")).toBeNull();
    await click("[data-device=d1] [data-remote=revoke]");
    await click("[data-remote=revoke-yes]");
    expect(calls.filter((c) => c.name === "remote_revoke")).toEqual([{ name: "remote_revoke", args: { deviceId: "d1" } }]);
    expect(store.status.value!.devices.map((d) => d.id)).toEqual(["d2"]);
    expect($("[data-device=d1]")).toBeNull();
  });

  it("saves an own relay, shows who must pair again, and shows the command's refusal", async () => {
    answers.remote_relay_set = { relay: { url: "https://r.example/", configured: true }, status: status(), pairAgain: ["iPhone", ""] };
    mount();
    await flush();
    const url = $("input[name=relay-url]") as HTMLInputElement;
    const token = $("input[name=relay-token]") as HTMLInputElement;
    await act(async () => {
      url.value = "https://R.example";
      url.dispatchEvent(new Event("input", { bubbles: true }));
      token.value = "f".repeat(64);
      token.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => ($("[data-remote=relay]") as HTMLFormElement).requestSubmit());
    await flush();
    expect(calls.find((c) => c.name === "remote_relay_set")!.args).toEqual({ url: "https://R.example", token: "f".repeat(64) });
    expect($("[data-remote=pair-again]")!.textContent).toBe("Estes celulares precisam parear de novo: iPhone, sem nome.");
    expect($("[data-remote=relay-url]")!.textContent).toBe("Em uso: https://r.example/");
    expect(($("input[name=relay-token]") as HTMLInputElement).value).toBe("");
    answers.remote_relay_clear = new Error("relay.json: permissão negada");
    await click("[data-remote=relay-clear]");
    expect($("[data-remote=error]")!.textContent).toBe("relay.json: permissão negada");
  });

  it("removes and clears shared files, the clear after a confirmation", async () => {
    mount();
    await flush();
    await click("[data-file=F1] [data-remote=remove]");
    expect(calls.filter((c) => c.name === "shared_file_remove")).toEqual([{ name: "shared_file_remove", args: { id: "F1" } }]);
    await click("[data-remote=clear]");
    expect(calls.some((c) => c.name === "shared_files_clear")).toBe(false);
    await click("[data-remote=clear-yes]");
    expect(calls.some((c) => c.name === "shared_files_clear")).toBe(true);
  });
});

describe("the pairing dialog", () => {
  it("draws the QR with a quiet zone, the code, a countdown; closing cancels", async () => {
    mount();
    await flush();
    await click("[data-remote=pair]");
    const svg = $("[data-remote=qr]")!;
    expect(svg.getAttribute("viewBox")).toBe("0 0 29 29");
    expect(svg.querySelector("path")!.getAttribute("d")!.startsWith("M4 4h1v1h-1z")).toBe(true);
    expect($("[data-remote=code]")!.textContent).toBe("ABCD-EFGH-JKLM");
    expect($("[data-remote=countdown]")!.textContent).toBe("Vale por mais 3:00");
    await act(async () => void vi.advanceTimersByTime(61_000));
    expect($("[data-remote=countdown]")!.textContent).toBe("Vale por mais 1:59");
    await click("[data-remote=close]");
    expect(calls.filter((c) => c.name === "remote_pair_cancel")).toHaveLength(1);
    expect($("[data-remote=pairing]")).toBeNull();
  });

  it("cancels an open pairing when the section goes away", async () => {
    mount();
    await flush();
    await click("[data-remote=pair]");
    act(() => render(null, root));
    expect(calls.filter((c) => c.name === "remote_pair_cancel")).toHaveLength(1);
  });

  it("hides the code when only the QR works", async () => {
    answers.remote_pair_begin = { ...(answers.remote_pair_begin as object), qrOnly: true };
    mount();
    await flush();
    await click("[data-remote=pair]");
    expect($("[data-remote=qr]")).not.toBeNull();
    expect($("[data-remote=code]")).toBeNull();
  });

  it("asks with the phone's name and check code, Refuse focused; allowing answers it; the outcome follows; closing then cancels nothing", async () => {
    const store = mount();
    await flush();
    await click("[data-remote=pair]");
    await act(async () => store.pairConfirm({ id: 7, deviceId: "ab", name: "Pixel 8", check: "4821" }));
    await flush();
    expect($("[data-remote=pairing]")!.textContent).toContain("“Pixel 8”");
    expect($("[data-remote=check]")!.textContent).toBe("4821");
    expect(document.activeElement).toBe($("[data-remote=refuse]"));
    expect($("[data-remote=allow]")!.textContent).toBe("Permitir");
    await click("[data-remote=allow]");
    expect(calls.filter((c) => c.name === "remote_pair_answer")).toEqual([{ name: "remote_pair_answer", args: { id: 7, allow: true } }]);
    await act(async () => store.pairingEnded("paired"));
    expect($("[data-remote=outcome]")!.textContent).toBe("Celular pareado.");
    await click("[data-remote=close]");
    expect(calls.some((c) => c.name === "remote_pair_cancel")).toBe(false);
  });

  it("refuses a confirmation that arrives with no dialog open", async () => {
    const store = mount();
    await flush();
    store.pairConfirm({ id: 9, deviceId: "ab", name: "X", check: "1111" });
    await flush();
    expect(calls.filter((c) => c.name === "remote_pair_answer")).toEqual([{ name: "remote_pair_answer", args: { id: 9, allow: false } }]);
  });
});
