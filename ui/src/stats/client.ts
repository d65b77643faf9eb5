// The client of the statistics API: `stats_start` once before the first
// `stats_get`, the reply text parsed, failures as StatsError, and replies kept
// per path until the user asks for fresh figures ("Atualizar").

import { call, type ModelPerf } from "../platform/commands";
import { parseStatsError, StatsError } from "./errors";

/** The three native commands, so tests can stand in for them. */
export interface StatsTransport {
  start(): Promise<unknown>;
  get(path: string): Promise<string>;
  modelPerf(): Promise<ModelPerf[]>;
}

export const nativeStatsTransport: StatsTransport = {
  start: () => call("stats_start"),
  get: (path) => call("stats_get", { path }),
  modelPerf: () => call("model_perf_list"),
};

export class StatsClient {
  private started: Promise<void> | undefined;
  private readonly cache = new Map<string, Promise<unknown>>();

  constructor(private readonly transport: StatsTransport = nativeStatsTransport) {}

  /** `stats_start` once; a refusal (no database yet) is tried again on the next call. */
  start(): Promise<void> {
    if (!this.started) {
      this.started = this.transport.start().then(
        () => undefined,
        (err: unknown) => {
          this.started = undefined;
          throw parseStatsError(err);
        },
      );
    }
    return this.started;
  }

  /** The parsed reply of one path, from the cache when it was read before. */
  get<T>(path: string): Promise<T> {
    const hit = this.cache.get(path);
    if (hit) return hit as Promise<T>;
    const pending = this.fetch<T>(path);
    this.cache.set(path, pending);
    // A failure is not kept: the next look asks again.
    pending.catch(() => {
      if (this.cache.get(path) === pending) this.cache.delete(path);
    });
    return pending;
  }

  /** The reply of one path, always asked anew (the trace's etag check). */
  fresh<T>(path: string): Promise<T> {
    return this.fetch<T>(path);
  }

  modelPerf(): Promise<ModelPerf[]> {
    const key = "model_perf_list";
    const hit = this.cache.get(key);
    if (hit) return hit as Promise<ModelPerf[]>;
    const pending = this.transport.modelPerf().catch((err: unknown) => {
      throw parseStatsError(err);
    });
    this.cache.set(key, pending);
    pending.catch(() => this.cache.delete(key));
    return pending;
  }

  /** Forgets every kept reply ("Atualizar"). */
  clear(): void {
    this.cache.clear();
    this.started = undefined;
  }

  private async fetch<T>(path: string): Promise<T> {
    await this.start();
    let text: string;
    try {
      text = await this.transport.get(path);
    } catch (err) {
      throw parseStatsError(err);
    }
    try {
      return JSON.parse(text) as T;
    } catch (err) {
      throw new StatsError(null, `resposta ilegível de ${path}: ${err instanceof Error ? err.message : String(err)}`);
    }
  }
}
