// Saves the state document 500 ms after the last change, one save in flight
// at a time, never the same text twice and nothing before boot.

import { computed, effect } from "@preact/signals";
import { call } from "../platform/commands";
import type { UiLogger } from "../log/logger";
import { documentSource, documentText } from "./document";
import type { AppStore } from "./store";

export const SAVE_DEBOUNCE_MS = 500;

export class StateSaver {
  lastSavedText = "";
  pendingText: string | undefined;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private chain: Promise<void> = Promise.resolve();
  private readonly text = computed(() => documentText(documentSource(this.store)));
  private dispose: (() => void) | undefined;

  constructor(
    private readonly store: AppStore,
    private readonly log: UiLogger,
    private readonly save: (json: string) => Promise<unknown> = (json) => call("app_state_save", { json }),
  ) {}

  /** The document text of the store as it is now. */
  current(): string {
    return this.text.peek();
  }

  /** Starts watching the store; changes count once `booted` is true. */
  start(): void {
    this.dispose ??= effect(() => {
      const text = this.text.value;
      if (this.store.booted.value) this.changed(text);
    });
  }

  stop(): void {
    this.dispose?.();
    this.dispose = undefined;
    this.cancelTimer();
  }

  private changed(text: string): void {
    if (text === this.pendingText) return;
    if (text === this.lastSavedText) {
      this.pendingText = undefined;
      this.cancelTimer();
      return;
    }
    this.pendingText = text;
    this.restartTimer();
  }

  private restartTimer(): void {
    this.cancelTimer();
    this.timer = setTimeout(() => void this.flushSave(), SAVE_DEBOUNCE_MS);
  }

  private cancelTimer(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }

  /** Saves what is pending now (the timer, page hide and unload call this). */
  flushSave(): Promise<void> {
    this.cancelTimer();
    const text = this.pendingText;
    this.pendingText = undefined;
    if (text === undefined || text === this.lastSavedText) return this.chain;
    this.chain = this.chain.then(async () => {
      // A save finished meanwhile may already have stored this text.
      if (text === this.lastSavedText) return;
      try {
        await this.save(text);
      } catch (err) {
        this.log.error("state", "state.save.failed", err);
        if (this.pendingText === undefined && this.current() === text) this.pendingText = text;
        return;
      }
      this.lastSavedText = text;
      if (this.pendingText === undefined && this.store.booted.peek() && this.current() !== text) {
        this.pendingText = this.current();
        this.restartTimer();
      }
    });
    return this.chain;
  }
}
