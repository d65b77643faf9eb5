import { describe, expect, it, vi } from "vitest";
import { App } from "../../src/app/app";
import { DictationEngine, type DictationPhase, type DictationText } from "../../src/voice/dictation";
import { DictationKeys, matches, parseKey } from "../../src/voice/keys";
import { LevelMeter, type MeterPort } from "../../src/voice/meter";
import { joinDictated } from "../../src/voice/composer";
import { prefValue, PREF_DEFAULTS } from "../../src/state/prefs";
import { eachTestOnFakeTimers, installNative, settle } from "../native";
import { quietLog } from "../helpers";

function fakeMeterPort() {
  let handler: ((level: number) => void) | undefined;
  const port: MeterPort = {
    start: vi.fn(async () => null),
    stop: vi.fn(async () => null),
    listen: vi.fn(async (h) => {
      handler = h;
      return () => {
        handler = undefined;
      };
    }),
  };
  return { port, level: (v: number) => handler?.(v) };
}

async function setup() {
  const native = installNative();
  const log = quietLog();
  const app = new App({ log });
  app.store.paths.value = native.table.brel_paths as never;
  const meterPort = fakeMeterPort();
  const meter = new LevelMeter(meterPort.port, log);
  const engine = new DictationEngine(app.store, app.control, meter, log);
  const texts: DictationText[] = [];
  const phases: DictationPhase[] = [];
  engine.onText((t) => texts.push(t));
  engine.onPhase((p) => phases.push(p));
  const control = () => native.agents.find((a) => a.procId === "control")!;
  return { native, app, meter, meterPort, engine, texts, phases, control };
}

eachTestOnFakeTimers();

describe("dictation through the control engine", () => {
  it("starts a capture with a dict- id, follows its frames only, and ends at dictation_end", async () => {
    const { app, engine, texts, phases, control, meter, meterPort } = await setup();
    const started = engine.start({ kind: "composer", tabId: "t1" });
    await settle();
    await started;
    expect(control().requests.find((r) => r.type === "dictation_start")).toMatchObject({ captureId: "dict-1" });
    expect(meter.running.value).toBe(true);
    meterPort.level(0.4);
    expect(meter.level.value).toBe(0.4);
    const agent = control();
    agent.emit({ type: "dictation_state", captureId: "dict-1", state: "listening" });
    agent.emit({ type: "dictation_transcript", captureId: "dict-9", text: "de outro" });
    agent.emit({ type: "dictation_transcript", captureId: "dict-1", text: "olá" });
    expect(app.store.dictation.value).toEqual({ phase: "listening" });
    const stopping = engine.stop();
    await settle();
    await stopping;
    expect(agent.types).toContain("dictation_stop");
    expect(meter.running.value).toBe(false);
    expect(meter.level.value).toBe(0);
    meterPort.level(0.9);
    expect(meter.level.value).toBe(0);
    agent.emit({ type: "dictation_end", captureId: "dict-1", text: "olá mundo" });
    expect(texts.map((t) => [t.text, t.final])).toEqual([
      ["olá", false],
      ["olá mundo", true],
    ]);
    expect(phases.map((p) => p.phase)).toEqual(["starting", "listening", "idle"]);
    expect(app.store.dictation.value).toEqual({ phase: "idle" });
  });

  it("refuses a second capture while one runs, with its text", async () => {
    const { engine } = await setup();
    const first = engine.start({ kind: "composer", tabId: "t1" });
    await settle();
    await first;
    await expect(engine.start({ kind: "banner", id: "n-1" })).rejects.toThrow("O ditado já está em uso.");
  });

  it("drops the text of a cancelled capture and resets when the control engine exits", async () => {
    const { app, engine, texts, control } = await setup();
    const first = engine.start({ kind: "banner", id: "n-1" });
    await settle();
    await first;
    const cancelling = engine.cancel();
    await settle();
    await cancelling;
    control().emit({ type: "dictation_end", captureId: "dict-1", text: "nada" });
    expect(texts).toEqual([]);
    const second = engine.start({ kind: "banner", id: "n-1" });
    await settle();
    await second;
    control().emit({ type: "dictation_state", captureId: "dict-2", state: "listening" });
    control().exit(1);
    expect(app.store.dictation.value).toEqual({ phase: "idle" });
    expect(engine.busy).toBe(false);
  });
});

describe("dictation keys", () => {
  function keys(prefs = PREF_DEFAULTS.voice, holdMs = 200) {
    const engine = { busy: false, start: vi.fn(async () => void (engine.busy = true)), stop: vi.fn(async () => void (engine.busy = false)), cancel: vi.fn(async () => void (engine.busy = false)) };
    const k = new DictationKeys({ engine, prefs: () => prefs, holdMs: () => holdMs, target: () => ({ kind: "composer", tabId: "t" }) });
    return { engine, k };
  }
  const ev = (code: string, mods: Partial<Record<"ctrlKey" | "shiftKey" | "altKey" | "metaKey" | "repeat", boolean>> = {}) => ({
    key: code.startsWith("Key") ? code.slice(3) : code,
    code,
    ctrlKey: false,
    shiftKey: false,
    altKey: false,
    metaKey: false,
    repeat: false,
    preventDefault: vi.fn(),
    ...mods,
  });

  it.each([
    ["Shift+D", "Shift+D", ev("KeyD", { shiftKey: true }), true],
    ["Shift+D", "Ctrl+Shift+D", ev("KeyD", { shiftKey: true, ctrlKey: true }), false],
    ["Ctrl+Shift+D", "Ctrl+Shift+D", ev("KeyD", { shiftKey: true, ctrlKey: true }), true],
    ["F8", "F8", ev("F8"), true],
    ["", "D", ev("KeyD"), false],
  ])("%s against %s", (spec, _pressed, e, expected) => {
    expect(matches(e, parseKey(spec))).toBe(expected);
  });

  it("holds for the hold time before dictating, stops on release, and a short press does nothing", async () => {
    const { engine, k } = keys();
    k.keydown(ev("KeyD", { shiftKey: true }));
    await vi.advanceTimersByTimeAsync(150);
    k.keyup(ev("KeyD"));
    await vi.advanceTimersByTimeAsync(500);
    expect(engine.start).not.toHaveBeenCalled();
    k.keydown(ev("KeyD", { shiftKey: true }));
    await vi.advanceTimersByTimeAsync(200);
    expect(engine.start).toHaveBeenCalledWith({ kind: "composer", tabId: "t" });
    k.keyup({ key: "Shift", code: "ShiftLeft" });
    expect(engine.stop).toHaveBeenCalledTimes(1);
  });

  it("toggles with the toggle key, and Esc cancels only when set", async () => {
    const { engine, k } = keys();
    k.keydown(ev("KeyD", { shiftKey: true, ctrlKey: true }));
    await Promise.resolve();
    expect(engine.busy).toBe(true);
    k.keydown(ev("Escape"));
    expect(engine.cancel).toHaveBeenCalledTimes(1);
    const other = keys({ ...PREF_DEFAULTS.voice, escCancels: false });
    other.k.keydown(ev("KeyD", { shiftKey: true, ctrlKey: true }));
    await Promise.resolve();
    other.k.keydown(ev("Escape"));
    expect(other.engine.cancel).not.toHaveBeenCalled();
    other.k.keydown(ev("KeyD", { shiftKey: true, ctrlKey: true }));
    expect(other.engine.stop).toHaveBeenCalledTimes(1);
  });

  it("shows why a start was refused", async () => {
    const { engine, k } = keys();
    engine.start.mockRejectedValueOnce(new Error("O ditado já está em uso."));
    k.keydown(ev("KeyD", { shiftKey: true, ctrlKey: true }));
    await settle();
    expect(k.notice.value).toBe("O ditado já está em uso.");
  });

  it.each([
    [10, 60],
    [200, 200],
    [5000, 2000],
    ["x", 200],
  ])("clamps a hold time of %s to %s ms", (holdMs, expected) => {
    expect(prefValue.holdMs({ scheme: "system", fx: {} as never, voice: { holdMs } as never })).toBe(expected);
  });

  it("joins typed and dictated text with one blank", () => {
    expect([joinDictated("", "olá"), joinDictated("veja", "olá"), joinDictated("veja ", "olá"), joinDictated("veja", "")]).toEqual(["olá", "veja olá", "veja olá", "veja"]);
  });
});
