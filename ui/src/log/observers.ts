// Performance observers and page-error hooks, each installed only where the
// page's engine supports it.

import type { UiLogger } from "./logger";

export const LONG_FRAME_MS = 150;
export const SLOW_INTERACTION_MS = 200;
const TIMER_TICK_MS = 50;
const TIMER_LATE_MAX_MS = 60_000;

interface ScriptTiming {
  duration?: number;
  sourceFunctionName?: string;
  sourceURL?: string;
  invoker?: string;
}
interface FrameTiming extends PerformanceEntry {
  blockingDuration?: number;
  scripts?: ScriptTiming[];
}
interface EventTiming extends PerformanceEntry {
  target?: Element | null;
}

function fileName(url: string | undefined): string {
  if (!url) return "";
  const noQuery = url.split(/[?#]/)[0] ?? "";
  return noQuery.slice(noQuery.lastIndexOf("/") + 1);
}

function supported(type: string): boolean {
  const types = typeof PerformanceObserver === "function" ? PerformanceObserver.supportedEntryTypes : undefined;
  return Array.isArray(types) && types.includes(type);
}

function observe(type: string, onEntry: (e: PerformanceEntry) => void, extra: Record<string, unknown> = {}): boolean {
  if (!supported(type)) return false;
  try {
    const o = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) onEntry(e);
    });
    o.observe({ type, buffered: true, ...extra } as PerformanceObserverInit);
    return true;
  } catch {
    return false;
  }
}

const hidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";

/** The "script" field of a long frame: the longest script's function and file. */
export function longestScript(scripts: readonly ScriptTiming[] | undefined): string | undefined {
  if (!scripts?.length) return undefined;
  let best = scripts[0]!;
  for (const s of scripts) if ((s.duration ?? 0) > (best.duration ?? 0)) best = s;
  return `${best.sourceFunctionName || "?"} ${fileName(best.sourceURL)}`;
}

/** Where long-animation-frame entries are missing: a 50 ms timer measures its own lateness. */
export function startLateTimer(log: UiLogger, now: () => number = () => performance.now()): () => void {
  let last = now();
  let wasHidden = hidden();
  const id = setInterval(() => {
    const t = now();
    const late = t - last - TIMER_TICK_MS;
    const isHidden = hidden();
    if (late >= LONG_FRAME_MS && late < TIMER_LATE_MAX_MS && !wasHidden && !isHidden) {
      log.warn("perf", "perf.longFrame", { ms: Math.round(late), source: "timer" });
    }
    last = t;
    wasHidden = isHidden;
  }, TIMER_TICK_MS);
  return () => clearInterval(id);
}

let installed = false;

/** Installs the observers once per page. */
export function installPerfObservers(log: UiLogger): void {
  if (installed || typeof window === "undefined") return;
  installed = true;
  const frames = observe("long-animation-frame", (e) => {
    if (e.duration < LONG_FRAME_MS) return;
    const f = e as FrameTiming;
    const fields: Record<string, unknown> = { ms: Math.round(f.duration), blockingMs: Math.round(f.blockingDuration ?? 0) };
    const script = longestScript(f.scripts);
    if (script !== undefined) fields.script = script;
    log.warn("perf", "perf.longFrame", fields);
  });
  if (!frames && typeof setInterval === "function") startLateTimer(log);
  observe(
    "event",
    (e) => {
      if (e.duration < SLOW_INTERACTION_MS) return;
      const target = (e as EventTiming).target;
      const fields: Record<string, unknown> = { event: e.name, ms: Math.round(e.duration) };
      if (target) fields.target = `${target.tagName.toLowerCase()}.${target.classList?.[0] ?? ""}`;
      log.warn("perf", "perf.slowInteraction", fields);
    },
    { durationThreshold: SLOW_INTERACTION_MS },
  );
  observe("paint", (e) => {
    if (e.name === "first-contentful-paint") log.info("boot", "boot.fcp", { ms: Math.round(e.startTime) });
  });
  window.addEventListener?.("error", (ev: ErrorEvent) => {
    log.error("ui", "window.error", ev.error ?? ev.message, { source: `${fileName(ev.filename)}:${ev.lineno}` });
  });
  window.addEventListener?.("unhandledrejection", (ev: PromiseRejectionEvent) => {
    log.error("ui", "promise.unhandled", ev.reason);
  });
}

/** Flushes the log when the page hides or unloads. */
export function installLogPageHooks(log: UiLogger): void {
  if (typeof window === "undefined" || !window.addEventListener) return;
  window.addEventListener("pagehide", () => void log.flush());
  if (typeof document === "undefined") return;
  document.addEventListener("visibilitychange", () => {
    if (hidden()) void log.flush();
  });
}

/** A view's error boundary reports here. */
export function reportViewError(log: UiLogger, error: unknown, componentStack: string | undefined, recovered: boolean): void {
  if (recovered) log.warn("ui", "react.recoverable", { error: error instanceof Error ? error.message : String(error) });
  else log.error("ui", "react.uncaught", error, { componentStack: (componentStack ?? "").slice(0, 1500) });
}

/** Mount timing: call at first render; the returned function, called at mount, records two frames later. */
export function mountTiming(log: UiLogger, message: string, fields: Record<string, unknown> = {}): () => void {
  const first = performance.now();
  return () => {
    const commitMs = Math.round(performance.now() - first);
    const raf = typeof requestAnimationFrame === "function" ? requestAnimationFrame : (cb: () => void) => setTimeout(cb, 16);
    raf(() => raf(() => log.info("ui", message, { commitMs, ms: Math.round(performance.now() - first), ...fields })));
  };
}
