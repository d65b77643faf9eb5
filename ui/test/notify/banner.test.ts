import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BannerStore, type BannerPort } from "../../src/notify/banner";
import type { NotifyItem } from "../../src/notify/items";
import { NOTIFY_TEXTS } from "../../src/notify/texts";
import type { Json, NotifySnapshot } from "../../src/platform/commands";

function item(n: number, over: Partial<NotifyItem> = {}): NotifyItem {
  return { id: `n-${n}`, key: `t:${n}`, kind: "done", tabId: "t", label: "Tarefa concluída", title: `Conversa ${n}`, body: "ok", seconds: 3, at: 0, ...over };
}

function fakeBannerPort(initial: NotifyItem[] = []) {
  let changed: ((s: NotifySnapshot) => void) | undefined;
  let feedback: ((p: Json) => void) | undefined;
  const calls: [string, unknown][] = [];
  const port: BannerPort = {
    list: vi.fn(async () => ({ items: initial as never, theme: null })),
    onChanged: vi.fn(async (h) => {
      changed = h;
      return () => {};
    }),
    onFeedback: vi.fn(async (h) => {
      feedback = h;
      return () => {};
    }),
    open: vi.fn(async (id) => void calls.push(["open", id])),
    action: vi.fn(async (id, action) => void calls.push(["action", [id, action]])),
    command: vi.fn(async (c) => void calls.push(["command", c])),
    dismiss: vi.fn(async (id) => void calls.push(["dismiss", id])),
    layout: vi.fn(async (h) => void calls.push(["layout", h])),
    focus: vi.fn(async (f) => void calls.push(["focus", f])),
  };
  const of = (name: string) => calls.filter((c) => c[0] === name).map((c) => c[1]);
  return {
    port,
    of,
    push: (items: NotifyItem[], theme: Json = null) => changed!({ items: items as never, theme }),
    feedback: (p: Json) => feedback!(p),
  };
}

async function started(initial: NotifyItem[] = [], height = 120.2) {
  const fake = fakeBannerPort(initial);
  const store = new BannerStore({ port: fake.port, measure: () => height });
  await store.start();
  return { fake, store };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the banner window", () => {
  it("shows three of five items, newest first, and counts the rest", async () => {
    const { store } = await started([1, 2, 3, 4, 5].map((n) => item(n)));
    expect(store.shown.value.map((i) => i.id)).toEqual(["n-5", "n-4", "n-3"]);
    expect(NOTIFY_TEXTS.more(store.more.value)).toBe("+2 notificações");
    expect(NOTIFY_TEXTS.more(1)).toBe("+1 notificação");
  });

  it("counts down in 100 ms steps, holds while the pointer rests, an item is expanded or a field has focus, and never for sticky items", async () => {
    const { fake, store } = await started([item(1), item(2, { sticky: true })]);
    store.setHovered(true);
    await vi.advanceTimersByTimeAsync(5000);
    expect(store.remaining.value["n-1"]).toBe(3000);
    store.setHovered(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(store.remaining.value["n-1"]).toBe(2000);
    store.toggleExpanded("n-1");
    await vi.advanceTimersByTimeAsync(1000);
    store.toggleExpanded("n-1");
    store.setFieldFocus(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(store.remaining.value["n-1"]).toBe(2000);
    expect(fake.of("focus")).toEqual([true]);
    store.setFieldFocus(false);
    await vi.advanceTimersByTimeAsync(2000);
    expect(store.leaving.value.has("n-1")).toBe(true);
    expect(fake.of("dismiss")).toEqual([]);
    await vi.advanceTimersByTimeAsync(160);
    expect(fake.of("dismiss")).toEqual(["n-1"]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fake.of("dismiss")).toEqual(["n-1"]);
    expect(store.remaining.value["n-2"]).toBeUndefined();
  });

  it("dismisses at once with reduced motion", async () => {
    const { fake, store } = await started();
    fake.push([item(1)], { vars: {}, scheme: "dark", reducedMotion: true });
    store.close("n-1");
    await Promise.resolve();
    expect(fake.of("dismiss")).toEqual(["n-1"]);
    expect(store.theme.value?.scheme).toBe("dark");
  });

  it("reports its height rounded up, every 2 s while items show, and 0 when empty or on exit", async () => {
    const { fake, store } = await started([item(1, { sticky: true })]);
    expect(fake.of("layout")).toEqual([121]);
    await vi.advanceTimersByTimeAsync(4000);
    expect(fake.of("layout")).toEqual([121, 121, 121]);
    fake.push([]);
    await vi.advanceTimersByTimeAsync(4000);
    expect(fake.of("layout")).toEqual([121, 121, 121, 0]);
    store.stop();
    expect(fake.of("layout")).toEqual([121, 121, 121, 0, 0]);
  });

  it("waits for items to be drawn before reporting a height", async () => {
    const { fake } = await started([item(1)], 0);
    expect(fake.of("layout")).toEqual([]);
  });

  it("announces the newest new item", async () => {
    const { fake, store } = await started([item(1)]);
    fake.push([item(1), item(2, { label: "Pergunta do agente" }), item(3, { label: "Pedido de permissão", title: "Deploy" })]);
    expect(store.announce.value).toBe("Pedido de permissão: Deploy");
  });

  it.each([
    ["open", ["open", "n-1"]],
    ["confirm:yes", ["command", { type: "answer", id: "n-1", response: { confirmed: true } }]],
    ["confirm:no", ["command", { type: "answer", id: "n-1", response: { confirmed: false } }]],
    ["value:Deny always", ["command", { type: "answer", id: "n-1", response: { value: "Deny always" } }]],
    ["retry", ["action", ["n-1", "retry"]]],
  ])("sends the button %s as it should", async (action, [name, arg]) => {
    const { fake, store } = await started([item(1)]);
    store.press(store.items.value[0]!, action as string);
    expect(fake.of(name as string)).toEqual([arg]);
  });

  it.each([
    ["reply", "Enviado ✓"],
    ["answer", "Respostas enviadas ✓"],
  ])("shows sending, then the ack of a %s, and dismisses 900 ms later", async (type, text) => {
    const { fake, store } = await started([item(1, { sticky: true, reply: true, request: { method: "input", secret: true } })]);
    const it1 = store.items.value[0]!;
    store.setField("n-1", "segredo");
    if (type === "reply") store.sendReply(it1);
    else store.sendAnswer(it1);
    expect(fake.of("command")).toEqual([type === "reply" ? { type: "reply", id: "n-1", text: "segredo" } : { type: "answer", id: "n-1", response: { value: "segredo" } }]);
    expect(store.sending.value["n-1"]).toEqual({ state: "sending" });
    fake.feedback({ type: "ack", id: "n-1", command: type, ok: true });
    expect(store.sending.value["n-1"]).toEqual({ state: "done", text });
    await vi.advanceTimersByTimeAsync(899);
    expect(store.leaving.value.has("n-1")).toBe(false);
    await vi.advanceTimersByTimeAsync(1 + 160);
    expect(fake.of("dismiss")).toEqual(["n-1"]);
  });

  it("shows a refused answer and keeps the item", async () => {
    const { fake, store } = await started([item(1, { sticky: true })]);
    store.press(store.items.value[0]!, "value:a");
    fake.feedback({ type: "ack", id: "n-1", command: "answer", ok: false, error: "Este pedido já foi respondido." });
    await vi.advanceTimersByTimeAsync(2000);
    expect(store.sending.value["n-1"]).toEqual({ state: "failed", text: "Este pedido já foi respondido." });
    expect(fake.of("dismiss")).toEqual([]);
  });

  it("fills the field from dictation and follows its phase until idle", async () => {
    const { fake, store } = await started([item(1, { reply: true })]);
    store.dictate(store.items.value[0]!, "start");
    expect(fake.of("command")).toEqual([{ type: "dictate", id: "n-1", op: "start" }]);
    fake.feedback({ type: "dictation-phase", id: "n-1", phase: "listening" });
    fake.feedback({ type: "dictation", id: "n-1", op: "partial", text: "olá mun" });
    expect(store.dictating.value).toEqual({ "n-1": "listening" });
    fake.feedback({ type: "dictation", id: "n-1", op: "final", text: "olá mundo" });
    fake.feedback({ type: "dictation-phase", id: "n-1", phase: "idle" });
    expect(store.fields.value["n-1"]).toBe("olá mundo");
    expect(store.dictating.value).toEqual({});
  });
});
