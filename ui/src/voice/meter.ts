// The microphone level while dictating: "voice:level" events between
// voice_meter_start and voice_meter_stop, as a signal the level bar reads.

import { signal } from "@preact/signals";
import { call } from "../platform/commands";
import { onEvent } from "../platform/events";
import { errorText, type UnlistenFn } from "../platform/bridge";
import { uiLog, type UiLogger } from "../log/logger";

export interface MeterPort {
  start(): Promise<unknown>;
  stop(): Promise<unknown>;
  listen(handler: (level: number) => void): Promise<UnlistenFn>;
}

const platformPort: MeterPort = {
  start: () => call("voice_meter_start"),
  stop: () => call("voice_meter_stop"),
  listen: (handler) => onEvent("voice:level", (p) => handler(p.level)),
};

export class LevelMeter {
  /** 0..1 while the meter runs; 0 otherwise. */
  readonly level = signal(0);
  readonly running = signal(false);
  private unlisten: Promise<UnlistenFn | undefined> | undefined;

  constructor(
    private readonly port: MeterPort = platformPort,
    private readonly log: UiLogger = uiLog,
  ) {}

  start(): void {
    if (this.running.peek()) return;
    this.running.value = true;
    this.unlisten = this.port
      .listen((level) => {
        if (this.running.peek()) this.level.value = Math.min(1, Math.max(0, Number.isFinite(level) ? level : 0));
      })
      .catch(() => undefined);
    this.port.start().catch((err: unknown) => {
      this.log.warn("voice", "voice.meter.failed", { error: errorText(err) });
      this.stop();
    });
  }

  stop(): void {
    if (!this.running.peek()) return;
    this.running.value = false;
    this.level.value = 0;
    const off = this.unlisten;
    this.unlisten = undefined;
    void off?.then((f) => f?.());
    this.port.stop().catch(() => {});
  }
}
