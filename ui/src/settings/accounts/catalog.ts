// The accounts catalogue as the control engine sends it, read leniently: the
// agent owns its shape, so unknown members pass through and missing ones get
// plain defaults. Nothing here keeps a secret: what is cached in the page's
// storage drops every member whose name marks one.

import { isSensitiveKey } from "../../log/redact";

export interface LoginMethod {
  id: string;
  label: string;
}

export type StatusTone = "ready" | "missing" | "expired" | "error" | "unknown";

export interface ProviderStatus {
  tone: StatusTone;
  /** The engine's own word for it, shown when it is none of ours. */
  text: string;
  detail?: string;
}

export interface Provider {
  id: string;
  name: string;
  vendor: string;
  status: ProviderStatus;
  logins: LoginMethod[];
  /** Whether an API key can be set for it. */
  acceptsKey: boolean;
  custom: boolean;
  /** The provider's own fields (a custom provider's address and models). */
  fields: Record<string, unknown>;
}

export interface Vendor {
  id: string;
  name: string;
  providers: Provider[];
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === "string" ? v : "");

const TONES: Record<string, StatusTone> = {
  ready: "ready",
  ok: "ready",
  connected: "ready",
  logged_in: "ready",
  authenticated: "ready",
  valid: "ready",
  missing: "missing",
  none: "missing",
  absent: "missing",
  logged_out: "missing",
  unauthenticated: "missing",
  expired: "expired",
  error: "error",
  invalid: "error",
  failed: "error",
};

export function readStatus(v: unknown): ProviderStatus {
  if (typeof v === "string") return { tone: TONES[v.toLowerCase()] ?? "unknown", text: v };
  if (v === true) return { tone: "ready", text: "ready" };
  if (v === false) return { tone: "missing", text: "missing" };
  if (!isObj(v)) return { tone: "unknown", text: "" };
  const word = str(v.state) || str(v.status) || (v.loggedIn === true ? "ready" : v.loggedIn === false ? "missing" : "");
  const s: ProviderStatus = { tone: TONES[word.toLowerCase()] ?? (str(v.error) ? "error" : "unknown"), text: word };
  const detail = str(v.error) || str(v.account) || str(v.detail) || str(v.message);
  if (detail) s.detail = detail;
  return s;
}

function readLogins(p: Obj): LoginMethod[] {
  const out: LoginMethod[] = [];
  const raw = Array.isArray(p.logins) ? p.logins : Array.isArray(p.loginMethods) ? p.loginMethods : [];
  for (const l of raw) {
    if (typeof l === "string" && l) out.push({ id: l, label: l });
    else if (isObj(l)) {
      const id = str(l.id) || str(l.loginId);
      if (id) out.push({ id, label: str(l.label) || str(l.name) || id });
    }
  }
  if (out.length === 0 && str(p.loginId)) out.push({ id: str(p.loginId), label: str(p.loginLabel) || str(p.name) || str(p.loginId) });
  return out;
}

const KNOWN = new Set(["id", "providerId", "name", "label", "vendor", "status", "logins", "loginMethods", "loginId", "loginLabel", "apiKey", "custom", "auth"]);

function readProvider(p: Obj, vendor: string): Provider | undefined {
  const id = str(p.id) || str(p.providerId);
  if (!id) return undefined;
  const auth = Array.isArray(p.auth) ? p.auth : [];
  const fields: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(p)) if (!KNOWN.has(k) && !isSensitiveKey(k)) fields[k] = v;
  return {
    id,
    name: str(p.name) || str(p.label) || id,
    vendor: str(p.vendor) || vendor,
    status: readStatus(p.status),
    logins: readLogins(p),
    acceptsKey: p.apiKey === true || auth.includes("api_key") || auth.includes("apiKey"),
    custom: p.custom === true,
    fields,
  };
}

/** The vendors with their providers, in the engine's order. */
export function readCatalog(reply: unknown): Vendor[] {
  const r = isObj(reply) ? reply : { providers: Array.isArray(reply) ? reply : [] };
  const vendors: Vendor[] = [];
  if (Array.isArray(r.vendors)) {
    for (const v of r.vendors) {
      if (!isObj(v)) continue;
      const id = str(v.id) || str(v.name);
      const providers = (Array.isArray(v.providers) ? v.providers : [])
        .filter(isObj)
        .map((p) => readProvider(p, id))
        .filter((p): p is Provider => p !== undefined);
      if (id || providers.length) vendors.push({ id, name: str(v.name) || str(v.label) || id, providers });
    }
  }
  if (Array.isArray(r.providers)) {
    for (const raw of r.providers) {
      if (!isObj(raw)) continue;
      const p = readProvider(raw, str(raw.vendor) || str(raw.id) || str(raw.providerId));
      if (!p) continue;
      let v = vendors.find((x) => x.id === p.vendor);
      if (!v) vendors.push((v = { id: p.vendor, name: p.vendor === p.id ? p.name : p.vendor, providers: [] }));
      v.providers.push(p);
    }
  }
  return vendors;
}

export interface CheckResult {
  status: ProviderStatus;
}

/** `auth_check`'s `providers`: an object keyed by provider, or a list of records with `id`. */
export function readChecks(providers: unknown): Record<string, CheckResult> {
  const out: Record<string, CheckResult> = {};
  if (Array.isArray(providers)) {
    for (const p of providers) if (isObj(p) && (str(p.id) || str(p.providerId))) out[str(p.id) || str(p.providerId)] = { status: readStatus(isObj(p.status) ? p.status : p) };
  } else if (isObj(providers)) {
    for (const [id, v] of Object.entries(providers)) out[id] = { status: readStatus(isObj(v) && isObj(v.status) ? v.status : v) };
  }
  return out;
}

/** A copy without any member whose name marks a secret, at any depth (for the page's storage). */
export function withoutSecrets(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(withoutSecrets);
  if (!isObj(v)) return v;
  const out: Obj = {};
  for (const [k, x] of Object.entries(v)) if (!isSensitiveKey(k)) out[k] = withoutSecrets(x);
  return out;
}
