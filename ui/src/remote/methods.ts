// The phone's methods over the interface's tabs, saved sessions, engines and
// settings. Each takes the checked parameters and the phone session's number
// and answers a JSON value or fails; a ValidationError's text reaches the
// phone unchanged.

import type { RemoteHost } from "./host";
import type { ConversationTab, TabModel } from "../state/tab";
import type { Row } from "../conversation/types";
import type { DialogAnswer, PendingQuestion } from "../rpc/dialogs";
import type { ImagePayload, ModelRef, ThinkingLevel } from "../rpc/messages";
import type { ArgsOf, CommandName, ResultOf } from "../platform/commands";
import { errorText } from "../platform/errors";
import { isObject } from "../conversation/text";
import { progressEntries } from "../conversation/history";
import type { Prefs } from "../state/prefs";
import { prefValue } from "../state/prefs";
import { KEY_LIFETIME_MS, TerminalCursors } from "./cursors";
import { base64Bytes } from "../files/bytes";
import { scaleImage, type ImageCodec } from "./images";
import { fail, integer, optionalBool, optionalText, requiredText, type Params } from "./params";
import { cut } from "./shorten";
import { PHONE_TEXTS as T } from "./texts";
import { rememberModel, recentModels } from "./recent-models";
import {
  changedFiles,
  changedFileView,
  diffCounts,
  modelView,
  pendingView,
  sessionView,
  settingsView,
  sharedFileView,
  tabRowItem,
  tabSummary,
  rowItem,
  THINKING_LEVELS,
  type PhonePayload,
} from "./views";
import type { PhoneWatches } from "./watches";

export type NativeCall = <K extends CommandName>(name: K, args: ArgsOf<K>) => Promise<ResultOf<K>>;

export interface PhoneDeps {
  app: RemoteHost;
  call: NativeCall;
  codec: ImageCodec;
  watches: PhoneWatches;
  /** Waits for the provider catalogue, at most this long. */
  modelsWaitMs?: number;
}

export type Method = (p: Params, session: number) => Promise<unknown>;

export const DIFF_LIMIT = 204_800;
const ATTACHMENT_LIMIT = 12_582_912;
const BLOB_LIMIT = 33_554_432;
const BLOB = /^blob:sha256:([0-9a-f]{64})$/;

export class PhoneApi {
  readonly cursors = new TerminalCursors();
  private readonly methods: Map<string, Method>;
  /** Terminals phones follow: held open like a shown view (jobs are read, the output is not let go). */
  private readonly followed = new Map<string, { close: () => void; timer: ReturnType<typeof setTimeout> }>();

  constructor(private readonly deps: PhoneDeps) {
    const m: [string, Method][] = [
      ["hello", (p) => this.hello(p)],
      ["tabs.list", async () => this.tabsList()],
      ["sessions.list", (p) => this.sessionsList(p)],
      ["tab.open", (p) => this.tabOpen(p)],
      ["tab.new", async () => this.tabNew()],
      ["tab.close", async (p) => this.tabClose(p)],
      ["conversation.get", (p, s) => this.conversationGet(p, s)],
      ["subagent.items", (p, s) => this.subagentItems(p, s)],
      ["image.get", (p) => this.imageGet(p)],
      ["prompt.send", (p) => this.promptSend(p)],
      ["prompt.abort", (p) => this.promptAbort(p)],
      ["pending.answer", async (p) => this.pendingAnswer(p)],
      ["queue.send", (p) => this.queueSend(p)],
      ["model.list", () => this.modelList()],
      ["model.set", (p) => this.modelSet(p)],
      ["thinking.set", (p) => this.thinkingSet(p)],
      ["settings.get", async () => ({ settings: this.settings() })],
      ["settings.set", async (p) => this.settingsSet(p)],
      ["audio.transcribe", async (p) => this.audioTranscribe(p)],
      ["audio.speak", async (p) => this.audioSpeak(p)],
      ["files.list", () => this.filesList()],
      ["terminal.output", async (p) => this.terminalOutput(p)],
      ["files.diff", (p) => this.filesDiff(p)],
    ];
    this.methods = new Map(m);
  }

  /** Only the API's own names: nothing found through an object's prototype. */
  method(name: string): Method | undefined {
    return this.methods.get(name);
  }

  get names(): string[] {
    return [...this.methods.keys()];
  }

  private get store() {
    return this.deps.app.store;
  }

  // ---- lookups shared by the methods ----

  private tabParam(p: Params, key = "tab"): TabModel {
    const id = requiredText(p, key);
    const tab = this.store.tab(id);
    if (!tab) fail(T.tabNotFound);
    return tab;
  }

  private changingTab(p: Params): TabModel {
    const tab = this.tabParam(p);
    if (tab.state.peek().readOnly) fail(T.readOnly);
    return tab;
  }

  private modelOf = (m: ModelRef | undefined): ModelRef | undefined => {
    if (!m) return undefined;
    const known = this.store.models.peek().find((x) => x.id === m.id && (!m.provider || x.provider === m.provider));
    if (known) return { ...known, ...m, provider: known.provider };
    return m.provider ? m : undefined;
  };

  summary(tab: ConversationTab): PhonePayload {
    return tabSummary(tab, this.deps.app.terminals.entries(tab.id).peek(), this.modelOf);
  }

  /** Every open tab, newest first (tabs without a time first), with the active one. */
  tabsValue(): PhonePayload {
    const sessions = this.store.sessions.peek();
    const tabs = this.store.tabs.peek().map((t) => {
      const s = t.state.peek();
      const view = this.summary(s);
      const saved = s.sessionFile ? sessions.find((x) => x.path === s.sessionFile) : undefined;
      if (view.updatedAt === undefined && saved) view.updatedAt = saved.updatedAt;
      if (saved?.pinned) view.pinned = true;
      return view;
    });
    const time = (v: PhonePayload) => (typeof v.updatedAt === "number" ? v.updatedAt : Infinity);
    tabs.sort((a, b) => time(b) - time(a));
    const out: PhonePayload = { tabs };
    const active = this.store.activeId.peek();
    if (active !== null && this.store.tab(active)) out.active = active;
    return out;
  }

  settings(): PhonePayload {
    return settingsView(this.store.prefs.peek());
  }

  // ---- the methods ----

  private async hello(p: Params): Promise<PhonePayload> {
    if (typeof p.protocol !== "number") fail(T.missing("protocol"));
    requiredText(p, "device");
    if (p.protocol !== 1) fail(T.versions);
    const status = await this.deps.call("remote_status", {});
    let version = this.store.update.peek()?.current;
    if (version === undefined) version = (await this.deps.call("update_state", {}).catch(() => undefined))?.current;
    return { protocol: 1, host: status.hostName, version: version ?? "", features: ["files"] };
  }

  private tabsList(): PhonePayload {
    return this.tabsValue();
  }

  private async sessionsList(p: Params): Promise<PhonePayload> {
    const query = (optionalText(p, "query") ?? "").trim().toLocaleLowerCase("pt-BR");
    const limit = integer(p, "limit", 1, 1000, 100);
    await this.deps.app.refreshSessions().catch(() => {});
    const list = [...this.store.sessions.peek()]
      .sort((a, b) => b.updatedAt - a.updatedAt)
      .filter((s) => (sessionView(s).title as string).toLocaleLowerCase("pt-BR").includes(query))
      .slice(0, limit);
    let previews: Record<string, { user: boolean; text: string }> = {};
    if (list.length > 0) {
      try {
        previews = await this.deps.call("session_last_messages", { paths: list.map((s) => s.path) });
      } catch (err) {
        this.deps.app.log.warn("remote", "remote.previews.failed", { error: errorText(err) });
      }
    }
    return { sessions: list.map((s) => sessionView(s, previews[s.path])) };
  }

  private answerTab(id: string): PhonePayload {
    const tab = this.store.tab(id);
    if (!tab) fail(T.tabClosed);
    return { tab: this.summary(tab.state.peek()) };
  }

  private async tabOpen(p: Params): Promise<PhonePayload> {
    const path = requiredText(p, "path");
    const known = this.store.sessions.peek().some((s) => s.path === path) || this.store.tabs.peek().some((t) => t.state.peek().sessionFile === path);
    if (!known) fail(T.tabNotFound);
    const tab = this.deps.app.conversations.open({ sessionFile: path });
    return this.answerTab(tab.id);
  }

  private tabNew(): PhonePayload {
    const cwd = this.store.prefs.peek().defaultCwd;
    const tab = this.deps.app.conversations.open(typeof cwd === "string" && cwd ? { area: "code", cwd } : { area: "code" });
    return this.answerTab(tab.id);
  }

  private tabClose(p: Params): PhonePayload {
    const tab = this.tabParam(p);
    this.deps.app.conversations.close(tab.id);
    return {};
  }

  private async conversationGet(p: Params, session: number): Promise<PhonePayload> {
    if (p.tab === null || p.tab === undefined) {
      if (p.tab === undefined) requiredText(p, "tab");
      this.deps.watches.watchTab(session, null);
      return { items: [], more: false, pending: [] };
    }
    const before = optionalText(p, "before");
    const limit = integer(p, "limit", 1, 500, 60);
    let tab = this.tabParam(p);
    await this.deps.app.conversations.ensureRows(tab.id);
    tab = this.tabParam(p);
    const state = tab.state.peek();
    const { rows, more } = windowOf(state.items, before, limit, T.rowNotFound);
    this.deps.watches.watchTab(session, tab.id);
    return {
      tab: this.summary(state),
      items: rows.map((r) => tabRowItem(state, r).item),
      more,
      pending: state.pending.map(pendingView),
    };
  }

  private async subagentItems(p: Params, session: number): Promise<PhonePayload> {
    if (p.id === null) {
      this.deps.watches.watchSubagent(session, null);
      return { items: [], more: false };
    }
    const id = requiredText(p, "id");
    const tab = this.tabParam(p);
    const before = optionalText(p, "before");
    const limit = integer(p, "limit", 1, 500, 60);
    const state = tab.state.peek();
    if (!knowsSubagent(state, id)) fail(T.agentNotFound);
    const rows = await this.deps.watches.subagentRows(tab.id, id);
    if (rows.error !== undefined && rows.rows.length === 0) fail(T.agentUnreadable(rows.error));
    const window = windowOf(rows.rows, before, limit, T.agentRowNotFound);
    this.deps.watches.watchSubagent(session, { tabId: tab.id, subagentId: id });
    return { items: window.rows.map((r) => rowItem(r, false).item), more: window.more };
  }

  private async imageGet(p: Params): Promise<PhonePayload> {
    const tab = this.tabParam(p);
    const ref = requiredText(p, "ref");
    const max = integer(p, "max", 16, 8192, 1600);
    const colon = ref.lastIndexOf(":");
    const rowId = colon < 0 ? "" : ref.slice(0, colon);
    const index = colon < 0 ? "" : ref.slice(colon + 1);
    const row = tab.state.peek().items.find((r) => r.id === rowId);
    const image = row && row.kind !== "notice" && /^\d+$/.test(index) ? row.images?.[Number(index)] : undefined;
    if (!image) fail(T.imageNotFound);
    let bytes: Uint8Array;
    try {
      bytes = await this.imageBytes(image.data);
    } catch {
      fail(T.imageGone);
    }
    return scaleImage(this.deps.codec, bytes, image.mimeType, max);
  }

  private async imageBytes(data: string): Promise<Uint8Array> {
    const blob = BLOB.exec(data);
    if (!blob) return base64Bytes(data);
    const paths = this.store.paths.peek() ?? (await this.deps.app.paths.get());
    // The name is 64 checked hex digits: the path cannot leave the blobs folder.
    const read = await this.deps.call("fs_read_bytes", { path: `${paths.agentDir}/blobs/${blob[1]!}`, maxBytes: BLOB_LIMIT });
    return base64Bytes(read.base64);
  }

  private async promptSend(p: Params): Promise<PhonePayload> {
    const tab = this.changingTab(p);
    const text = requiredText(p, "text");
    const images = attachments(p, "images");
    if (!text.trim() && images.length === 0) fail(T.emptyMessage);
    const conv = this.deps.app.conversations;
    if (tab.state.peek().status === "running") {
      await conv.request(tab.id, "follow_up", images.length ? { message: text, images } : { message: text });
    } else {
      await conv.send(tab.id, text, images.length ? images : undefined);
    }
    return {};
  }

  private async promptAbort(p: Params): Promise<PhonePayload> {
    const tab = this.changingTab(p);
    await this.deps.app.conversations.stop(tab.id);
    return {};
  }

  private pendingAnswer(p: Params): PhonePayload {
    const tab = this.changingTab(p);
    const id = requiredText(p, "id");
    const q = tab.state.peek().pending.find((x) => x.id === id && !x.answered);
    if (!q) fail(T.answered);
    const cancel = optionalBool(p, "cancel");
    const answer: DialogAnswer = cancel === true ? { cancelled: true } : dialogAnswer(q, p);
    this.deps.app.conversations.answer(tab.id, q.id, answer);
    return {};
  }

  private async queueSend(p: Params): Promise<PhonePayload> {
    const tab = this.changingTab(p);
    const kind = p.kind;
    if (kind !== "steering" && kind !== "followUp") fail(T.queueKind);
    const text = requiredText(p, "text");
    const queued = tab.state.peek().queue[kind].find((m) => cut(m, 300) === text);
    if (queued === undefined) fail(T.queueGone);
    const conv = this.deps.app.conversations;
    if (kind === "steering") await conv.sendNow(tab.id, queued);
    else await conv.promote(tab.id, queued);
    return {};
  }

  private async loadedModels(): Promise<readonly ModelRef[]> {
    const store = this.store;
    if (store.models.peek().length === 0) {
      const wait = this.deps.modelsWaitMs ?? 2000;
      await Promise.race([this.deps.app.control.loadModels().catch(() => {}), new Promise((r) => setTimeout(r, wait))]);
    }
    return store.models.peek();
  }

  private async modelList(): Promise<PhonePayload> {
    const models = sortedModels(await this.loadedModels());
    const keys = new Set(models.map((m) => `${m.provider}/${m.id}`));
    let rank = 0;
    let provider: string | undefined;
    const list = models.map((m) => {
      if (m.provider !== provider) {
        provider = m.provider;
        rank = 0;
      }
      return { ...modelView(m), rank: rank++ };
    });
    return {
      models: list,
      recent: recentModels()
        .filter((k) => keys.has(k))
        .slice(0, 5),
    };
  }

  private async modelSet(p: Params): Promise<PhonePayload> {
    const tab = this.changingTab(p);
    const provider = requiredText(p, "provider");
    const id = requiredText(p, "id");
    const known = this.store.models.peek();
    if (known.length > 0 && !known.some((m) => m.provider === provider && m.id === id)) fail(T.unknownModel);
    const reply = await this.deps.app.conversations.request(tab.id, "set_model", { provider, modelId: id });
    const model: ModelRef = isObject(reply) && typeof reply.id === "string" ? (reply as ModelRef) : { provider, id };
    this.store.updateTab(tab.id, (t) => ({ ...t, model }));
    rememberModel(`${provider}/${id}`);
    const s = this.store.tab(tab.id)?.state.peek();
    const view = s ? this.summary(s) : {};
    const out: PhonePayload = {};
    for (const k of ["thinking", "thinkingLevel", "thinkingLevels"]) if (view[k] !== undefined) out[k] = view[k];
    return out;
  }

  private async thinkingSet(p: Params): Promise<PhonePayload> {
    const tab = this.changingTab(p);
    const level = p.level;
    if (typeof level !== "string" || !(THINKING_LEVELS as readonly string[]).includes(level)) fail(T.unknownLevel);
    await this.deps.app.conversations.request(tab.id, "set_thinking_level", { level: level as ThinkingLevel });
    this.store.updateTab(tab.id, (t) => ({ ...t, thinkingLevel: level }));
    return {};
  }

  private settingsSet(p: Params): PhonePayload {
    const patch = p.patch;
    if (!isObject(patch)) fail(T.missing("patch"));
    const change: Partial<Prefs> = {};
    const prefs = this.store.prefs.peek();
    for (const [key, value] of Object.entries(patch)) {
      switch (key) {
        case "scheme":
          if (value !== "light" && value !== "dark" && value !== "system") fail(T.unknownScheme);
          change.scheme = value;
          break;
        case "thinkingView":
          if (value !== "min" && value !== "peek" && value !== "max") fail(T.unknownThinkingView);
          change.thinkingView = value;
          break;
        case "zoom":
          if (typeof value !== "number" || !Number.isFinite(value) || value < 0.5 || value > 2) fail(T.zoomRange);
          change.zoom = value;
          break;
        case "windowsChats":
          if (typeof value !== "boolean") fail(T.invalid("windowsChats"));
          change.windowsChats = value;
          break;
        case "notify": {
          if (!isObject(value)) fail(T.invalid("notify"));
          const notify = { ...prefValue.notify(prefs), ...(change.notify ?? {}) };
          const fx = { ...prefs.fx };
          for (const [k, v] of Object.entries(value)) {
            if (k !== "enabled" && k !== "sound") fail(T.unknownSetting(`notify.${k}`));
            if (typeof v !== "boolean") fail(T.invalid(`notify.${k}`));
            if (k === "enabled") {
              notify.banner = v;
              if (!v) notify.native = false;
            } else fx.sound = v;
          }
          change.notify = notify;
          change.fx = fx;
          break;
        }
        default:
          fail(T.unknownSetting(key));
      }
    }
    this.deps.app.setPrefs(change);
    return { settings: this.settings() };
  }

  private audioTranscribe(p: Params): never {
    attachment(p, "audio");
    fail(T.noAudio);
  }

  private audioSpeak(p: Params): never {
    if (!requiredText(p, "text").trim()) fail(T.emptyText);
    fail(T.noAudio);
  }

  private async filesList(): Promise<PhonePayload> {
    const entries = await this.deps.call("shared_files_list", {});
    const tabs = this.store.tabs.peek().map((t) => t.state.peek());
    const sessions = this.store.sessions.peek();
    return { files: entries.filter(isObject).map((e) => sharedFileView(e as unknown as Record<string, unknown>, tabs, sessions)) };
  }

  private terminalOutput(p: Params): PhonePayload {
    const tab = this.tabParam(p);
    const id = requiredText(p, "id");
    const after = optionalText(p, "after");
    const terminals = this.deps.app.terminals;
    const entry = terminals
      .entries(tab.id)
      .peek()
      .find((e) => e.id === id);
    if (!entry) fail(T.terminalGone);
    this.follow(id);
    terminals.flush();
    const buffer = terminals.buffers.ensure(id);
    const answer = this.cursors.read(id, buffer, after);
    const out: PhonePayload = { terminal: (this.summaryTerminal(tab, id) ?? {}) as PhonePayload, text: answer.text, cursor: answer.cursor, reset: answer.reset };
    if (answer.cut) out.cut = true;
    return out;
  }

  private follow(id: string): void {
    const held = this.followed.get(id);
    if (held) clearTimeout(held.timer);
    const close = held?.close ?? this.deps.app.terminals.open(id, () => {}).close;
    const timer = setTimeout(() => {
      this.followed.delete(id);
      close();
    }, KEY_LIFETIME_MS);
    this.followed.set(id, { close, timer });
  }

  /** Lets go of followed terminals and cursor keys. */
  dispose(): void {
    for (const { close, timer } of this.followed.values()) {
      clearTimeout(timer);
      close();
    }
    this.followed.clear();
    this.cursors.dispose();
  }

  private summaryTerminal(tab: TabModel, id: string): PhonePayload | undefined {
    const list = this.summary(tab.state.peek()).terminals as PhonePayload[] | undefined;
    const found = list?.find((t) => t.id === id);
    if (found) return found;
    const entry = this.deps.app.terminals
      .entries(tab.id)
      .peek()
      .find((e) => e.id === id);
    return entry ? { id: entry.id, kind: entry.source, title: entry.title || entry.source, status: entry.status, startedAt: entry.startedAt } : undefined;
  }

  private async filesDiff(p: Params): Promise<PhonePayload> {
    const tab = this.tabParam(p);
    const path = requiredText(p, "path");
    const state = tab.state.peek();
    const file = changedFiles(state.items).find((f) => f.path === path);
    if (!file) fail(T.notChanged);
    const view = changedFileView(file);
    let diff = file.diffs.join("\n");
    if (!diff) {
      // Only a path the last turn changed gets here: the phone cannot name any other file.
      diff = await this.deps.call("git_diff_file", { root: state.cwd, path: file.path });
      Object.assign(view, diffCounts(diff));
    }
    const out: PhonePayload = { file: view, diff };
    if (diff.length > DIFF_LIMIT) {
      const nl = diff.lastIndexOf("\n", DIFF_LIMIT - 1);
      out.diff = diff.slice(0, nl >= 0 ? nl : DIFF_LIMIT);
      out.cut = true;
    }
    return out;
  }
}

// ---- helpers ----

/** The last `limit` rows, or the `limit` rows before the row `before`. */
export function windowOf(rows: readonly Row[], before: string | undefined, limit: number, missing: string): { rows: Row[]; more: boolean } {
  let end = rows.length;
  if (before !== undefined) {
    end = rows.findIndex((r) => r.id === before);
    if (end < 0) fail(missing);
  }
  const start = Math.max(0, end - limit);
  return { rows: rows.slice(start, end), more: start > 0 };
}

function knowsSubagent(tab: ConversationTab, id: string): boolean {
  if (tab.subagents[id]) return true;
  return tab.items.some((r) => r.kind === "tool" && progressEntries(r.details?.progress).some((x) => x.id === id));
}

function attachment(value: unknown, kind: "image" | "audio"): ImagePayload {
  if (!isObject(value)) fail(T.badRequest);
  const mimeType = value.mimeType;
  const data = value.data;
  if (typeof mimeType !== "string") fail(T.missing("mimeType"));
  if (typeof data !== "string") fail(T.missing("data"));
  if (!mimeType.startsWith(`${kind}/`)) fail(kind === "image" ? T.onlyImages : T.badAudio);
  if (data === "") fail(T.emptyAttachment);
  if (data.length > ATTACHMENT_LIMIT) fail(T.bigAttachment);
  return { type: "image", mimeType, data };
}

function attachments(p: Params, key: string): ImagePayload[] {
  if (!Object.prototype.hasOwnProperty.call(p, key)) return [];
  const list = p[key];
  if (!Array.isArray(list)) fail(T.invalid(key));
  if (list.length > 6) fail(T.tooManyImages);
  return list.map((x) => attachment(x, "image"));
}

function dialogAnswer(q: PendingQuestion, p: Params): DialogAnswer {
  const value = p.value;
  if (Object.prototype.hasOwnProperty.call(p, "answers")) {
    if (q.method !== "ask") fail(T.answersOnlyAsk);
    return { answers: structuredAnswers(q, p.answers) };
  }
  switch (q.method) {
    case "select":
      if (typeof value !== "string" || !q.options.includes(value)) fail(T.unknownOption);
      return { value };
    case "confirm":
      if (typeof value !== "boolean") fail(T.yesNo);
      return { confirmed: value };
    case "input":
    case "editor":
      if (typeof value !== "string") fail(T.noAnswer);
      return { value };
    case "ask": {
      const questions = q.questions ?? [];
      if (questions.length !== 1) fail(T.manyQuestions);
      if (typeof value !== "string") fail(T.noAnswer);
      const only = questions[0]!;
      const labels = (only.options ?? []).map((o) => o.label);
      return labels.includes(value) ? { answers: [{ id: only.id, selectedOptions: [value] }] } : { answers: [{ id: only.id, selectedOptions: [], customInput: value.trim() }] };
    }
  }
}

function structuredAnswers(q: PendingQuestion, raw: unknown): { id: string; selectedOptions: string[]; customInput?: string }[] {
  const bad = () => fail(T.badAnswers);
  if (!Array.isArray(raw)) bad();
  const questions = new Map((q.questions ?? []).map((x) => [x.id, x]));
  const seen = new Set<string>();
  return (raw as unknown[]).map((a) => {
    if (!isObject(a) || typeof a.id !== "string" || !questions.has(a.id) || seen.has(a.id)) bad();
    const id = (a as { id: string }).id;
    seen.add(id);
    const question = questions.get(id)!;
    const labels = (question.options ?? []).map((o) => o.label);
    const out: { id: string; selectedOptions: string[]; customInput?: string } = { id, selectedOptions: [] };
    const chosen = (a as Record<string, unknown>).selectedOptions;
    if (chosen !== undefined) {
      if (!Array.isArray(chosen) || chosen.some((c) => typeof c !== "string" || !labels.includes(c)) || new Set(chosen).size !== chosen.length) bad();
      out.selectedOptions = chosen as string[];
    }
    const custom = (a as Record<string, unknown>).customInput;
    if (custom !== undefined) {
      if (typeof custom !== "string") bad();
      out.customInput = (custom as string).trim();
    }
    if (question.multiSelect !== true && out.selectedOptions.length > 0 && custom !== undefined) bad();
    if (question.multiSelect !== true && out.selectedOptions.length > 1) bad();
    return out;
  });
}

const ACCESS_ORDER: Record<string, number> = { oauth: 0, account: 0, subscription: 0, apiKey: 1, api_key: 1, key: 1, custom: 2, endpoint: 2, local: 3 };

function accessRank(m: ModelRef): number {
  const kind = m.access ?? m.authKind ?? m.auth;
  return typeof kind === "string" && kind in ACCESS_ORDER ? ACCESS_ORDER[kind]! : 4;
}

function revision(m: ModelRef): string {
  const r = m.released ?? m.releaseDate ?? m.revision;
  return typeof r === "string" ? r : typeof r === "number" ? String(r).padStart(16, "0") : "";
}

/** Providers by access kind then name; inside one, newest revision first, then by name. */
export function sortedModels(models: readonly ModelRef[]): ModelRef[] {
  const name = (m: ModelRef) => (typeof m.name === "string" && m.name ? m.name : m.id);
  return [...models].sort((a, b) => accessRank(a) - accessRank(b) || a.provider.localeCompare(b.provider) || revision(b).localeCompare(revision(a)) || name(a).localeCompare(name(b)));
}
