// The settings section "Contas": each provider's status with its check, the
// login buttons and the login in progress, API keys in password fields,
// logout, and the custom providers.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { Badge, type Tone } from "../../../design/components";
import { CheckIcon, ErrorIcon, RefreshIcon } from "../../../design/icons";
import { relativeTime } from "../../format";
import { useApp } from "../../app-context";
import type { Accounts, LoginState } from "../../../settings/accounts/accounts";
import type { Provider, StatusTone } from "../../../settings/accounts/catalog";
import { ACCOUNTS_TEXTS as T } from "../../../settings/accounts/texts";
import "./accounts.css";

const TONE: Record<StatusTone, Tone> = { ready: "success", missing: "neutral", expired: "warning", error: "danger", unknown: "neutral" };

export function AccountsSection(): JSX.Element {
  const accounts = useApp().accounts;
  useEffect(() => {
    void accounts.load().then(() => {
      if (accounts.checkedAt.peek() === undefined) void accounts.check();
    });
  }, [accounts]);
  const vendors = accounts.vendors.value;
  const checkedAt = accounts.checkedAt.value;
  const custom = vendors.flatMap((v) => v.providers).filter((p) => p.custom);
  return (
    <section class="settings-section accounts" data-section="accounts">
      <header class="accounts-head">
        <h2 class="settings-title">{T.title}</h2>
        <button type="button" class="btn btn-sm" data-action="check-all" disabled={accounts.checking.value !== undefined} onClick={() => void accounts.check()}>
          <RefreshIcon class="icon-sm" aria-hidden />
          {accounts.checking.value === "*" ? T.checking : T.checkAll}
        </button>
      </header>
      <p class="muted accounts-intro">
        {T.intro}
        {checkedAt !== undefined && ` ${T.checkedAt(relativeTime(checkedAt, Date.now()))}.`}
      </p>
      {accounts.loadError.value && (
        <p class="error" role="alert">
          {accounts.loadError.value}
        </p>
      )}
      <LoginPanel accounts={accounts} />
      {vendors.length === 0 && !accounts.loading.value && !accounts.loadError.value && <p class="muted">{T.noProviders}</p>}
      {vendors.length === 0 && accounts.loading.value && <p class="muted">{T.loading}</p>}
      {vendors
        .filter((v) => v.providers.some((p) => !p.custom))
        .map((v) => (
          <div key={v.id} class="card accounts-vendor" data-vendor={v.id}>
            <h3 class="card-title">{v.name}</h3>
            {v.providers
              .filter((p) => !p.custom)
              .map((p) => (
                <ProviderRow key={p.id} accounts={accounts} provider={p} />
              ))}
          </div>
        ))}
      <CustomProviders accounts={accounts} providers={custom} />
    </section>
  );
}

function ProviderRow({ accounts, provider }: { accounts: Accounts; provider: Provider }) {
  const [key, setKey] = useState("");
  const checked = accounts.checks.value[provider.id]?.status ?? provider.status;
  const busy = accounts.busy.value === provider.id;
  const login = accounts.login.value;
  const loginRunning = login !== undefined && (login.phase === "starting" || login.phase === "waiting" || login.phase === "prompt");
  const notice = accounts.notice.value?.providerId === provider.id ? accounts.notice.value : undefined;
  const saveKey = (e: Event) => {
    e.preventDefault();
    const value = key;
    // The field is emptied at once: the key lives only in the request.
    setKey("");
    void accounts.setApiKey(provider.id, value);
  };
  return (
    <div class="accounts-provider" data-provider={provider.id}>
      <div class="accounts-provider-head">
        <span class="accounts-provider-name">{provider.name}</span>
        <Badge tone={TONE[checked.tone]}>{T.status[checked.tone] === T.status.unknown && checked.text ? checked.text : T.status[checked.tone]}</Badge>
        {checked.detail && <span class="muted accounts-detail">{checked.detail}</span>}
        <span class="accounts-spacer" />
        <button type="button" class="btn btn-sm btn-ghost" data-action="check" disabled={accounts.checking.value !== undefined} onClick={() => void accounts.check(provider.id)}>
          {accounts.checking.value === provider.id ? T.checking : T.check}
        </button>
        {provider.logins.map((l) => (
          <button key={l.id} type="button" class="btn btn-sm" data-action="login" data-login={l.id} disabled={loginRunning || busy} onClick={() => void accounts.startLogin(provider.id, l.id)}>
            {provider.logins.length === 1 ? T.loginDefault : T.login(l.label)}
          </button>
        ))}
        {checked.tone === "ready" && (
          <button type="button" class="btn btn-sm" data-action="logout" disabled={busy} onClick={() => void accounts.logout(provider.id)}>
            {T.logout}
          </button>
        )}
      </div>
      {provider.acceptsKey && (
        <form class="accounts-key" onSubmit={saveKey}>
          <label class="field accounts-key-field">
            {T.apiKey}
            <input
              class="input"
              type="password"
              autocomplete="off"
              spellcheck={false}
              placeholder={T.apiKeyPlaceholder}
              value={key}
              onInput={(e) => setKey((e.target as HTMLInputElement).value)}
              data-field="api-key"
            />
          </label>
          <button type="submit" class="btn btn-sm" data-action="save-key" disabled={busy || key.trim() === ""}>
            {T.saveKey}
          </button>
        </form>
      )}
      {notice && <NoticeLine ok={notice.ok} text={notice.text} />}
    </div>
  );
}

function NoticeLine({ ok, text }: { ok: boolean; text: string }) {
  return (
    <p class={ok ? "accounts-ok" : "error"} role={ok ? "status" : "alert"}>
      {ok ? <CheckIcon class="icon-sm" aria-hidden /> : <ErrorIcon class="icon-sm" aria-hidden />}
      {text}
    </p>
  );
}

function LoginPanel({ accounts }: { accounts: Accounts }) {
  const login = accounts.login.value;
  const [answer, setAnswer] = useState("");
  if (!login) return null;
  const running = login.phase === "starting" || login.phase === "waiting" || login.phase === "prompt";
  const send = (e: Event) => {
    e.preventDefault();
    const value = answer;
    setAnswer("");
    void accounts.answer(value);
  };
  return (
    <div class="card accounts-login" data-login-phase={login.phase} role="region" aria-live="polite">
      <p class="accounts-login-text">{loginText(login)}</p>
      {login.url && running && (
        <p class="accounts-login-url">
          <a href={login.url} target="_blank" rel="noopener noreferrer" class="mono">
            {login.url}
          </a>
          {login.instructions && <span class="muted"> {login.instructions}</span>}
        </p>
      )}
      {login.prompt && (
        <form class="accounts-key" onSubmit={send}>
          <label class="field accounts-key-field">
            {login.prompt.message}
            {login.prompt.secret ? (
              <input
                class="input"
                type="password"
                autocomplete="off"
                spellcheck={false}
                placeholder={login.prompt.placeholder}
                value={answer}
                onInput={(e) => setAnswer((e.target as HTMLInputElement).value)}
                data-field="login-answer"
              />
            ) : (
              <input
                class="input"
                type="text"
                autocomplete="off"
                spellcheck={false}
                placeholder={login.prompt.placeholder}
                value={answer}
                onInput={(e) => setAnswer((e.target as HTMLInputElement).value)}
                data-field="login-answer"
              />
            )}
          </label>
          <button type="submit" class="btn btn-sm btn-primary" data-action="login-answer" disabled={answer === ""}>
            {T.loginAnswer}
          </button>
        </form>
      )}
      <div class="card-actions">
        {running ? (
          <button type="button" class="btn btn-sm" data-action="login-cancel" onClick={() => void accounts.cancelLogin()}>
            {T.loginCancel}
          </button>
        ) : (
          <button type="button" class="btn btn-sm" data-action="login-close" onClick={() => accounts.dismissLogin()}>
            {T.loginClose}
          </button>
        )}
      </div>
    </div>
  );
}

function loginText(l: LoginState): string {
  switch (l.phase) {
    case "starting":
      return T.loginStarting;
    case "done":
      return l.message ?? T.loginDone;
    case "cancelled":
      return T.loginCancelled;
    case "error":
      return l.error === T.loginEngineGone ? T.loginEngineGone : T.loginFailed(l.error ?? "?");
    default:
      return l.message ?? T.loginWaiting;
  }
}

interface CustomForm {
  name: string;
  baseUrl: string;
  models: string;
  apiKey: string;
}
const EMPTY_FORM: CustomForm = { name: "", baseUrl: "", models: "", apiKey: "" };

function formFields(f: CustomForm): Record<string, unknown> {
  const fields: Record<string, unknown> = {
    name: f.name.trim(),
    baseUrl: f.baseUrl.trim(),
    models: f.models
      .split(",")
      .map((m) => m.trim())
      .filter(Boolean),
  };
  if (f.apiKey.trim()) fields.apiKey = f.apiKey.trim();
  return fields;
}

function slug(name: string): string {
  return `custom-${
    name
      .toLowerCase()
      .normalize("NFKD")
      .replace(/[^a-z0-9]+/g, "-")
      .replace(/^-|-$/g, "") || "provedor"
  }`;
}

function CustomProviders({ accounts, providers }: { accounts: Accounts; providers: Provider[] }) {
  const [form, setForm] = useState<CustomForm>(EMPTY_FORM);
  const [editing, setEditing] = useState<string>("");
  const busy = accounts.busy.value !== undefined;
  const notice = accounts.notice.value?.providerId === editing || (editing === "" && accounts.notice.value?.providerId.startsWith("custom-")) ? accounts.notice.value : undefined;
  const field = (k: keyof CustomForm) => (e: Event) => setForm({ ...form, [k]: (e.target as HTMLInputElement).value });
  const id = editing || slug(form.name);
  const ready = form.name.trim() !== "" && form.baseUrl.trim() !== "";
  const save = async (e: Event) => {
    e.preventDefault();
    if (!ready) return;
    const fields = formFields(form);
    // The key leaves the form with the request, whatever its outcome.
    setForm({ ...form, apiKey: "" });
    if (await accounts.saveCustom(id, fields)) {
      setForm(EMPTY_FORM);
      setEditing("");
    }
  };
  const test = () => {
    if (!ready) return;
    const fields = formFields(form);
    setForm({ ...form, apiKey: "" });
    void accounts.testCustom(id, fields);
  };
  const edit = (p: Provider) => {
    setEditing(p.id);
    const models = Array.isArray(p.fields.models) ? (p.fields.models as unknown[]).filter((m) => typeof m === "string").join(", ") : "";
    setForm({ name: p.name, baseUrl: typeof p.fields.baseUrl === "string" ? p.fields.baseUrl : "", models, apiKey: "" });
  };
  return (
    <div class="card accounts-custom" data-custom>
      <h3 class="card-title">{T.custom}</h3>
      <p class="muted">{T.customIntro}</p>
      {providers.map((p) => (
        <div key={p.id} class="accounts-provider" data-provider={p.id}>
          <div class="accounts-provider-head">
            <button type="button" class="btn btn-sm btn-ghost accounts-provider-name" onClick={() => edit(p)}>
              {p.name}
            </button>
            <Badge tone={TONE[(accounts.checks.value[p.id]?.status ?? p.status).tone]}>{T.status[(accounts.checks.value[p.id]?.status ?? p.status).tone]}</Badge>
            <span class="accounts-spacer" />
            <button type="button" class="btn btn-sm" data-action="remove-custom" disabled={busy} onClick={() => void accounts.removeCustom(p.id)}>
              {T.customRemove}
            </button>
          </div>
        </div>
      ))}
      <form class="accounts-custom-form" onSubmit={(e) => void save(e)}>
        <label class="field">
          {T.customName}
          <input class="input" value={form.name} onInput={field("name")} data-field="custom-name" disabled={editing !== ""} />
        </label>
        <label class="field">
          {T.customBaseUrl}
          <input class="input" value={form.baseUrl} onInput={field("baseUrl")} placeholder="https://" data-field="custom-url" />
        </label>
        <label class="field">
          {T.customModels}
          <input class="input" value={form.models} onInput={field("models")} data-field="custom-models" />
        </label>
        <label class="field">
          {T.customKey}
          <input class="input" type="password" autocomplete="off" spellcheck={false} value={form.apiKey} onInput={field("apiKey")} data-field="custom-key" />
        </label>
        <div class="card-actions">
          <button type="button" class="btn btn-sm" data-action="test-custom" disabled={busy || !ready} onClick={test}>
            {T.customTest}
          </button>
          <button type="submit" class="btn btn-sm btn-primary" data-action="save-custom" disabled={busy || !ready}>
            {editing ? T.customSave : T.customAdd}
          </button>
        </div>
        {!ready && (form.name || form.baseUrl) && <p class="muted">{T.customNeedsName}</p>}
      </form>
      {notice && <NoticeLine ok={notice.ok} text={notice.text} />}
    </div>
  );
}
