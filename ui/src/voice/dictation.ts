// Dictation through the "control" engine: one capture at a time, for the
// composer of a tab or for the reply field of a banner item. The engine's
// frames of other captures are ignored; the microphone level meter runs
// while a capture does.

import { signal } from "@preact/signals";
import type { ControlEngine } from "../engine/control";
import type { Frame } from "../rpc/messages";
import { errorText } from "../platform/errors";
import { uiLog, type UiLogger } from "../log/logger";
import type { AppStore } from "../state/store";
import type { LevelMeter } from "./meter";
import { VOICE_TEXTS as T } from "./texts";

export type DictationTarget = { kind: "composer"; tabId: string } | { kind: "banner"; id: string };

export interface DictationText {
  target: DictationTarget;
  text: string;
  /** The capture ended: the text is the final one. */
  final: boolean;
}

export interface DictationPhase {
  target: DictationTarget;
  phase: string;
  message?: string;
}

export class DictationBusyError extends Error {
  constructor() {
    super(T.busy);
  }
}

type Listener<T> = (value: T) => void;

export function sameTarget(a: DictationTarget | undefined, b: DictationTarget | undefined): boolean {
  if (!a || !b || a.kind !== b.kind) return false;
  return a.kind === "composer" ? a.tabId === (b as typeof a).tabId : a.id === (b as typeof a).id;
}

export class DictationEngine {
  /** The target of the capture in progress. */
  readonly target = signal<DictationTarget | undefined>(undefined);
  private counter = 0;
  private captureId: string | undefined;
  private cancelled = false;
  private offFrames: (() => void) | undefined;
  private readonly textListeners: Listener<DictationText>[] = [];
  private readonly phaseListeners: Listener<DictationPhase>[] = [];

  constructor(
    private readonly store: AppStore,
    private readonly control: Pick<ControlEngine, "ensure" | "onExit">,
    private readonly meter: Pick<LevelMeter, "start" | "stop">,
    private readonly log: UiLogger = uiLog,
  ) {
    control.onExit(() => this.finish("idle"));
  }

  get busy(): boolean {
    return this.captureId !== undefined || this.store.dictation.peek().phase !== "idle";
  }

  onText(listener: Listener<DictationText>): () => void {
    return add(this.textListeners, listener);
  }

  onPhase(listener: Listener<DictationPhase>): () => void {
    return add(this.phaseListeners, listener);
  }

  /** Starts a capture for the target; fails with "O ditado já está em uso." while another runs. */
  async start(target: DictationTarget): Promise<void> {
    if (this.busy) throw new DictationBusyError();
    const captureId = `dict-${++this.counter}`;
    this.captureId = captureId;
    this.cancelled = false;
    this.target.value = target;
    this.setPhase("starting");
    try {
      const engine = await this.control.ensure();
      if (this.captureId !== captureId) return;
      this.offFrames?.();
      this.offFrames = engine.onFrame((f) => this.frame(captureId, f));
      await engine.request("dictation_start", { captureId });
      if (this.captureId === captureId) this.meter.start();
    } catch (err) {
      if (this.captureId !== captureId) return;
      const message = errorText(err);
      this.log.warn("voice", "dictation.start.failed", { error: message });
      this.finish("idle", message);
      throw err;
    }
  }

  /** Ends the capture: the engine sends what it heard with dictation_end. */
  async stop(): Promise<void> {
    if (this.captureId === undefined) return;
    this.meter.stop();
    try {
      const engine = await this.control.ensure();
      await engine.request("dictation_stop", {});
    } catch (err) {
      this.log.warn("voice", "dictation.stop.failed", { error: errorText(err) });
      this.finish("idle");
    }
  }

  /** Ends the capture and drops its text. */
  async cancel(): Promise<void> {
    if (this.captureId === undefined) return;
    this.cancelled = true;
    await this.stop();
  }

  private frame(captureId: string, f: Frame): void {
    if (f.captureId !== captureId || this.captureId !== captureId) return;
    const target = this.target.peek();
    if (!target) return;
    if (f.type === "dictation_state" && typeof f.state === "string") {
      if (f.state === "idle") this.finish("idle");
      else this.setPhase(f.state);
    } else if (f.type === "dictation_transcript" && typeof f.text === "string") {
      if (!this.cancelled) this.emitText({ target, text: f.text, final: false });
    } else if (f.type === "dictation_end") {
      const error = typeof f.error === "string" && f.error ? f.error : undefined;
      if (!this.cancelled && typeof f.text === "string" && f.text) this.emitText({ target, text: f.text, final: true });
      this.finish("idle", error);
    }
  }

  private setPhase(phase: string, message?: string): void {
    this.store.dictation.value = message ? { phase, message } : { phase };
    const target = this.target.peek();
    if (!target) return;
    const p: DictationPhase = { target, phase };
    if (message) p.message = message;
    for (const l of [...this.phaseListeners]) l(p);
  }

  private emitText(t: DictationText): void {
    for (const l of [...this.textListeners]) l(t);
  }

  private finish(phase: "idle", message?: string): void {
    if (this.captureId === undefined && this.store.dictation.peek().phase === "idle") return;
    this.meter.stop();
    this.offFrames?.();
    this.offFrames = undefined;
    this.setPhase(phase, message);
    this.captureId = undefined;
    this.target.value = undefined;
  }
}

function add<T>(list: T[], item: T): () => void {
  list.push(item);
  return () => {
    const i = list.indexOf(item);
    if (i >= 0) list.splice(i, 1);
  };
}
