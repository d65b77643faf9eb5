// The accounts of the model providers, through the control engine: the
// catalogue and its checks (cached in the page's storage so the section shows
// at once), logins driven by `auth_flow` frames, API keys, logout and custom
// providers. A key or a login answer goes to the engine and nowhere else: it
// is not logged, not kept in the store after sending, not cached, and an
// error that echoes it is shown with it blotted out.

import { signal } from "@preact/signals";
import type { ControlEngine } from "../../engine/control";
import type { Frame } from "../../rpc/messages";
import { errorText } from "../../platform/errors";
import { REDACTED } from "../../log/redact";
import { uiLog, type UiLogger } from "../../log/logger";
import { readCatalog, readChecks, readStatus, withoutSecrets, type CheckResult, type Vendor } from "./catalog";
import { ACCOUNTS_TEXTS as T } from "./texts";

export const CATALOG_KEY = "kestrun.auth.catalog.v1";
export const CHECKS_KEY = "kestrun.auth.checks.v1";

export type LoginPhase = "starting" | "waiting" | "prompt" | "done" | "error" | "cancelled";

export interface LoginPrompt {
  promptId: string;
  message: string;
  secret: boolean;
  placeholder?: string;
}

export interface LoginState {
  loginId: string;
  providerId: string;
  flowId?: string;
  phase: LoginPhase;
  /** The engine's words on the current step. */
  message?: string;
  url?: string;
  instructions?: string;
  prompt?: LoginPrompt;
  error?: string;
}

export interface Notice {
  providerId: string;
  ok: boolean;
  text: string;
}

export interface Storage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface AccountsDeps {
  control: Pick<ControlEngine, "request" | "onFrame" | "onExit">;
  /** Tells every live conversation engine that a provider's login changed. */
  refreshEngines(providerId: string): void;
  openUrl?(url: string): Promise<void>;
  storage?: Storage | undefined;
  log?: UiLogger;
  now?: () => number;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === "string" ? v : "");

const DONE = new Set(["done", "complete", "completed", "success", "succeeded"]);
const FAILED = new Set(["error", "failed", "failure"]);
const CANCELLED = new Set(["cancelled", "canceled", "aborted"]);

/** An error text with every copy of the secret blotted out. */
export function scrub(text: string, secret: string): string {
  return secret.length >= 4 ? text.split(secret).join(REDACTED) : text;
}

export class Accounts {
  readonly vendors = signal<readonly Vendor[]>([]);
  readonly checks = signal<Readonly<Record<string, CheckResult>>>({});
  readonly checkedAt = signal<number | undefined>(undefined);
  readonly loading = signal(false);
  readonly loadError = signal<string | undefined>(undefined);
  readonly checking = signal<string | undefined>(undefined);
  /** The provider an action runs for ("" for a new custom provider). */
  readonly busy = signal<string | undefined>(undefined);
  readonly notice = signal<Notice | undefined>(undefined);
  readonly login = signal<LoginState | undefined>(undefined);
  /** auth_flow frames that came before auth_login_start answered with their flow id. */
  private early: Frame[] = [];
  private opened = new Set<string>();
  private readonly log: UiLogger;
  private readonly offs: (() => void)[] = [];

  constructor(private readonly deps: AccountsDeps) {
    this.log = deps.log ?? uiLog;
    this.offs.push(deps.control.onFrame((f) => this.frame(f)));
    this.offs.push(deps.control.onExit(() => this.engineExited()));
    this.restore();
  }

  dispose(): void {
    for (const off of this.offs.splice(0)) off();
  }

  // ---- catalogue and checks ----

  async load(): Promise<void> {
    this.loading.value = true;
    this.loadError.value = undefined;
    try {
      const vendors = readCatalog(await this.deps.control.request("auth_catalog"));
      this.vendors.value = vendors;
      this.store(CATALOG_KEY, vendors);
    } catch (err) {
      const message = errorText(err);
      this.log.warn("auth", "auth.catalog.failed", { error: message });
      this.loadError.value = T.loadFailed(message);
    } finally {
      this.loading.value = false;
    }
  }

  /** Checks one provider, or all of them. */
  async check(providerId?: string): Promise<void> {
    this.checking.value = providerId ?? "*";
    try {
      const reply = await this.deps.control.request("auth_check", providerId ? { providerId } : {});
      const found = readChecks(isObj(reply) ? reply.providers : undefined);
      this.checks.value = providerId ? { ...this.checks.peek(), ...found } : found;
      const at = isObj(reply) && typeof reply.checkedAt === "number" ? reply.checkedAt : (this.deps.now ?? Date.now)();
      this.checkedAt.value = at;
      this.store(CHECKS_KEY, { checks: this.checks.peek(), checkedAt: at });
    } catch (err) {
      const message = errorText(err);
      this.log.warn("auth", "auth.check.failed", { error: message });
      this.notice.value = { providerId: providerId ?? "", ok: false, text: T.actionFailed(message) };
    } finally {
      this.checking.value = undefined;
    }
  }

  // ---- login flows ----

  /** Starts a login; its steps arrive as auth_flow frames. One login at a time. */
  async startLogin(providerId: string, loginId: string): Promise<void> {
    const current = this.login.peek();
    if (current && !ended(current)) throw new Error(T.loginBusy);
    const state: LoginState = { loginId, providerId, phase: "starting" };
    this.login.value = state;
    this.early = [];
    this.opened = new Set();
    let flowId: string;
    try {
      const reply = await this.deps.control.request("auth_login_start", { loginId });
      flowId = str(isObj(reply) ? reply.flowId : undefined);
      if (!flowId) throw new Error(T.noFlow);
    } catch (err) {
      // An engine that ended has already closed this login with its own text.
      if (this.login.peek()?.loginId === loginId && !ended(this.login.peek()!)) {
        const message = errorText(err);
        this.log.warn("auth", "auth.login.failed", { loginId, error: message });
        this.login.value = { ...this.login.peek()!, phase: "error", error: message };
      }
      return;
    }
    const now = this.login.peek();
    if (!now || now.loginId !== loginId || ended(now)) return;
    this.login.value = { ...now, flowId, phase: now.phase === "starting" ? "waiting" : now.phase };
    const early = this.early;
    this.early = [];
    for (const f of early) if (f.flowId === flowId) this.flowFrame(f);
  }

  /** Answers the login's current question; the answer is not kept anywhere. */
  async answer(value: string): Promise<void> {
    const l = this.login.peek();
    if (!l?.flowId || !l.prompt) return;
    const { promptId } = l.prompt;
    this.login.value = { ...l, phase: "waiting", prompt: undefined };
    try {
      await this.deps.control.request("auth_flow_input", { flowId: l.flowId, promptId, value });
    } catch (err) {
      const message = scrub(errorText(err), value);
      this.log.warn("auth", "auth.login.input.failed", { error: message });
      const now = this.login.peek();
      if (now && now.flowId === l.flowId && !ended(now)) this.login.value = { ...now, phase: "error", error: message };
    }
  }

  async cancelLogin(): Promise<void> {
    const l = this.login.peek();
    if (!l || ended(l)) return;
    this.login.value = { ...l, phase: "cancelled", prompt: undefined };
    if (!l.flowId) return;
    try {
      await this.deps.control.request("auth_flow_cancel", { flowId: l.flowId });
    } catch (err) {
      this.log.warn("auth", "auth.login.cancel.failed", { error: errorText(err) });
    }
  }

  /** Closes a login that has ended (its panel goes away). */
  dismissLogin(): void {
    const l = this.login.peek();
    if (l && ended(l)) this.login.value = undefined;
  }

  private frame(f: Frame): void {
    if (f.type !== "auth_flow") return;
    const l = this.login.peek();
    if (!l || ended(l)) return;
    if (!l.flowId) {
      this.early.push(f);
      return;
    }
    if (f.flowId === l.flowId) this.flowFrame(f);
  }

  private flowFrame(f: Frame): void {
    const l = this.login.peek();
    if (!l || ended(l)) return;
    const phase = str(f.phase).toLowerCase();
    const message = str(f.message) || str(f.text);
    if (DONE.has(phase)) {
      this.login.value = { ...l, phase: "done", message: message || T.loginDone, prompt: undefined };
      this.afterChange(l.providerId, f.status);
      return;
    }
    if (FAILED.has(phase)) {
      const error = str(f.error) || message || "?";
      this.log.warn("auth", "auth.login.failed", { loginId: l.loginId, error });
      this.login.value = { ...l, phase: "error", error, prompt: undefined };
      return;
    }
    if (CANCELLED.has(phase)) {
      this.login.value = { ...l, phase: "cancelled", prompt: undefined };
      return;
    }
    const next: LoginState = { ...l };
    if (message) next.message = message;
    const url = str(f.url) || str(f.launchUrl);
    if (url) {
      next.url = url;
      if (str(f.instructions)) next.instructions = str(f.instructions);
      if (!this.opened.has(url) && /^https?:\/\//i.test(url) && this.deps.openUrl) {
        this.opened.add(url);
        this.deps.openUrl(url).catch((err: unknown) => this.log.warn("auth", "auth.login.open.failed", { error: errorText(err) }));
      }
    }
    const promptId = str(f.promptId);
    if (promptId) {
      const prompt: LoginPrompt = { promptId, message: str(f.prompt) || message, secret: f.secret === true };
      if (str(f.placeholder)) prompt.placeholder = str(f.placeholder);
      next.prompt = prompt;
      next.phase = "prompt";
    } else if (next.phase === "starting" || next.phase === "prompt") next.phase = "waiting";
    this.login.value = next;
  }

  private engineExited(): void {
    const l = this.login.peek();
    if (l && !ended(l)) this.login.value = { ...l, phase: "error", error: T.loginEngineGone, prompt: undefined };
    this.early = [];
  }

  // ---- keys, logout and custom providers ----

  /** Hands an API key to the engine. The caller clears its field whatever happens. */
  async setApiKey(providerId: string, key: string): Promise<boolean> {
    const trimmed = key.trim();
    if (!trimmed) return false;
    return this.act(
      providerId,
      T.keySaved,
      async () => {
        const reply = await this.deps.control.request("auth_set_api_key", { providerId, key: trimmed });
        this.afterChange(providerId, isObj(reply) ? reply.status : undefined);
      },
      trimmed,
    );
  }

  async logout(providerId: string): Promise<boolean> {
    return this.act(providerId, T.loggedOut, async () => {
      const reply = await this.deps.control.request("auth_logout", { providerId });
      this.afterChange(providerId, isObj(reply) ? reply.status : undefined);
    });
  }

  /** Saves a custom provider (new when `providerId` is empty); a key among the fields is sent and forgotten. */
  async saveCustom(providerId: string, fields: Record<string, unknown>): Promise<boolean> {
    const secret = typeof fields.apiKey === "string" ? fields.apiKey : "";
    return this.act(
      providerId,
      T.customSaved,
      async () => {
        const reply = await this.deps.control.request("auth_custom_save", { ...fields, providerId });
        const id = isObj(reply) ? str(reply.id) : "";
        await this.load();
        if (id) this.afterChange(id, isObj(reply) ? reply.status : undefined);
      },
      secret,
    );
  }

  async removeCustom(providerId: string): Promise<boolean> {
    return this.act(providerId, T.customRemoved, async () => {
      await this.deps.control.request("auth_custom_remove", { providerId });
      const { [providerId]: _gone, ...rest } = this.checks.peek();
      void _gone;
      this.checks.value = rest;
      await this.load();
      this.deps.refreshEngines(providerId);
    });
  }

  /** Asks the engine to try the provider with these fields; the answer is shown as it comes. */
  async testCustom(providerId: string, fields: Record<string, unknown>): Promise<boolean> {
    const secret = typeof fields.apiKey === "string" ? fields.apiKey : "";
    let text: string = T.customTestOk;
    const ok = await this.act(
      providerId,
      "",
      async () => {
        const reply = await this.deps.control.request("auth_custom_test", { ...fields, providerId });
        text = describeTest(reply);
        if (isObj(reply) && (reply.ok === false || reply.success === false)) throw new Error(text);
      },
      secret,
    );
    if (ok) this.notice.value = { providerId, ok: true, text: scrub(text, secret) };
    return ok;
  }

  private async act(providerId: string, okText: string, work: () => Promise<void>, secret = ""): Promise<boolean> {
    this.busy.value = providerId;
    this.notice.value = undefined;
    try {
      await work();
      if (okText) this.notice.value = { providerId, ok: true, text: okText };
      return true;
    } catch (err) {
      const message = scrub(errorText(err), secret);
      this.log.warn("auth", "auth.action.failed", { providerId, error: message });
      this.notice.value = { providerId, ok: false, text: T.actionFailed(message) };
      return false;
    } finally {
      this.busy.value = undefined;
    }
  }

  /** A login changed: the provider's status, its check, and every live conversation engine. */
  private afterChange(providerId: string, status: unknown): void {
    if (status !== undefined) this.checks.value = { ...this.checks.peek(), [providerId]: { status: readStatus(status) } };
    this.deps.refreshEngines(providerId);
    void this.check(providerId);
  }

  // ---- the page's storage ----

  private restore(): void {
    const s = this.deps.storage;
    if (!s) return;
    try {
      const catalog = s.getItem(CATALOG_KEY);
      if (catalog) this.vendors.value = JSON.parse(catalog) as Vendor[];
      const checks = s.getItem(CHECKS_KEY);
      if (checks) {
        const c = JSON.parse(checks) as { checks?: Record<string, CheckResult>; checkedAt?: number };
        if (isObj(c.checks)) this.checks.value = c.checks;
        if (typeof c.checkedAt === "number") this.checkedAt.value = c.checkedAt;
      }
    } catch {
      // A damaged cache is read again from the engine.
    }
  }

  private store(key: string, value: unknown): void {
    try {
      this.deps.storage?.setItem(key, JSON.stringify(withoutSecrets(value)));
    } catch {
      // Storage full or unavailable: the section reads the engine next time.
    }
  }
}

function ended(l: LoginState): boolean {
  return l.phase === "done" || l.phase === "error" || l.phase === "cancelled";
}

function describeTest(reply: unknown): string {
  if (typeof reply === "string" && reply) return reply;
  if (isObj(reply)) return str(reply.message) || str(reply.error) || str(reply.detail) || T.customTestOk;
  return T.customTestOk;
}
