// Typed access to the object the native shell injects into every page.
// Outside the application (a plain browser, the tests) the object is missing;
// isInApp() tells, and every call then fails with one clear text.

import { errorText } from "./errors";
import { PLATFORM_TEXTS } from "./texts";

export { errorText };

export type UnlistenFn = () => void;

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

/** The receiving end of an IPC channel as the shell's bootstrap makes it. */
export interface NativeChannel {
  readonly id: number;
  onmessage: ((message: unknown) => void) | null;
  /** Forgets the channel, so the page no longer holds its handler. */
  close?(): void;
}

export interface NativeWindowControls {
  minimize?: () => Promise<void> | void;
  toggleMaximize?: () => Promise<void> | void;
  maximize?: () => Promise<void> | void;
  unmaximize?: () => Promise<void> | void;
  close?: () => Promise<void> | void;
  show?: () => Promise<void> | void;
  hide?: () => Promise<void> | void;
  setFocus?: () => Promise<void> | void;
  startDragging?: () => Promise<void> | void;
  isMaximized?: () => Promise<boolean> | boolean;
  [op: string]: ((...args: never[]) => unknown) | undefined;
}

/** Shape of `window.__KESTRUN__`. */
export interface KestrunBootstrap {
  windowLabel: string;
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  invokeRaw(cmd: string, bytes: Uint8Array): Promise<unknown>;
  Channel: new () => NativeChannel;
  listen(event: string, handler: (e: BridgeEvent) => void): Promise<UnlistenFn> | UnlistenFn;
  once(event: string, handler: (e: BridgeEvent) => void): Promise<UnlistenFn> | UnlistenFn;
  emit(event: string, payload?: unknown): Promise<void> | void;
  emitTo(target: string, event: string, payload?: unknown): Promise<void> | void;
  localFileUrl(path: string): string;
  window: NativeWindowControls;
  __deliver?: unknown;
  /** How many channels and event listeners the page holds (diagnostics, tests). */
  __live?: () => { channels: number; listeners: number };
}

declare global {
  interface Window {
    __KESTRUN__?: KestrunBootstrap;
  }
}

function bootstrap(): KestrunBootstrap | undefined {
  return typeof window === "undefined" ? undefined : window.__KESTRUN__;
}

function required(): KestrunBootstrap {
  const k = bootstrap();
  if (!k) throw new Error(PLATFORM_TEXTS.notInApp);
  return k;
}

/** True when the page runs inside the application's webview. */
export function isInApp(): boolean {
  return bootstrap() !== undefined;
}

export function windowLabel(): string | undefined {
  return bootstrap()?.windowLabel;
}

/**
 * An IPC channel to pass as a command argument. It is sent as
 * {"__kestrunChannel": id}; messages the native side posts reach `handler`.
 */
export class IpcChannel<T = unknown> {
  readonly id: number;
  private readonly native: NativeChannel;

  constructor(handler: (message: T) => void) {
    this.native = new (required().Channel)();
    this.id = this.native.id;
    this.native.onmessage = (m) => handler(m as T);
  }

  /**
   * Stops delivery to the handler and forgets the channel, so nothing the
   * handler holds outlives it (the native side may still post; it is dropped).
   */
  close(): void {
    this.native.onmessage = null;
    this.native.close?.();
  }

  toJSON(): { __kestrunChannel: number } {
    return { __kestrunChannel: this.id };
  }
}

// Channels nested in arguments travel as their marker object.
function encodeArgs(value: unknown): unknown {
  if (value instanceof IpcChannel) return value.toJSON();
  if (Array.isArray(value)) return value.map(encodeArgs);
  if (value !== null && typeof value === "object" && !(value instanceof Uint8Array)) {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) if (v !== undefined) out[k] = encodeArgs(v);
    return out;
  }
  return value;
}

/** Calls a command by name. A rejection carries the command's error text. */
export async function invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
  const k = required();
  try {
    return await k.invoke(cmd, args === undefined ? {} : encodeArgs(args));
  } catch (err) {
    throw new Error(errorText(err), { cause: err });
  }
}

/** Calls a command with a raw byte body (only log_append reads one). */
export async function invokeRaw(cmd: string, bytes: Uint8Array | string): Promise<unknown> {
  const body = typeof bytes === "string" ? new TextEncoder().encode(bytes) : bytes;
  try {
    return await required().invokeRaw(cmd, body);
  } catch (err) {
    throw new Error(errorText(err), { cause: err });
  }
}

export async function listen<T = unknown>(event: string, handler: (payload: T, event: string) => void): Promise<UnlistenFn> {
  return await required().listen(event, (e) => handler(e.payload as T, e.event));
}

export async function once<T = unknown>(event: string, handler: (payload: T, event: string) => void): Promise<UnlistenFn> {
  return await required().once(event, (e) => handler(e.payload as T, e.event));
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await required().emit(event, payload);
}

export async function emitTo(target: "main" | "notify", event: string, payload?: unknown): Promise<void> {
  await required().emitTo(target, event, payload);
}

/** Address under which the webview may load a local file (images, media). */
export function localFileUrl(path: string): string {
  return required().localFileUrl(path);
}

export type WindowOp = "minimize" | "toggleMaximize" | "maximize" | "unmaximize" | "close" | "show" | "hide" | "setFocus" | "startDragging";

/** Window controls of the current window; a control the shell lacks does nothing. */
export async function windowControl(op: WindowOp): Promise<void> {
  const fn = bootstrap()?.window?.[op] as (() => unknown) | undefined;
  if (fn) await fn();
}

export async function windowIsMaximized(): Promise<boolean> {
  const fn = bootstrap()?.window?.isMaximized;
  return fn ? Boolean(await fn()) : false;
}
