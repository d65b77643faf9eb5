// The speech models of the control engine: the catalogue, the download of a
// model with its progress by phase (`speech_progress` frames), selection,
// removal and a spoken preview. When the control engine ends, the catalogue
// and the progress are forgotten; the next look asks a new engine.

import { signal } from "@preact/signals";
import type { ControlEngine } from "../../engine/control";
import type { Frame, SpeechKind } from "../../rpc/messages";
import { errorText } from "../../platform/errors";
import { uiLog, type UiLogger } from "../../log/logger";
import { VOICE_SECTION_TEXTS as T } from "./texts";

export type ModelState = "absent" | "downloading" | "ready" | "error";
export const SPEECH_KINDS: readonly SpeechKind[] = ["stt", "tts"];

export interface SpeechVoice {
  id: string;
  label: string;
  lang?: string;
}

export interface SpeechModel {
  id: string;
  name: string;
  languages: string[];
  badges: string[];
  state: ModelState;
  sizeBytes?: number;
  voices: SpeechVoice[];
}

export interface SpeechCatalogue {
  stt: SpeechModel[];
  tts: SpeechModel[];
  selected: { stt?: string; tts?: string; voice?: string };
}

export interface SpeechProgress {
  state: ModelState;
  phase?: string;
  phaseIndex?: number;
  phaseCount?: number;
  loaded?: number;
  total?: number;
  bytesPerSec?: number;
  error?: string;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === "string" ? v : "");
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const STATES = new Set<ModelState>(["absent", "downloading", "ready", "error"]);

export class CatalogueError extends Error {
  constructor() {
    super(T.badCatalogue);
  }
}

function readModel(m: unknown): SpeechModel | undefined {
  if (!isObj(m) || !str(m.id)) return undefined;
  const state = STATES.has(m.state as ModelState) ? (m.state as ModelState) : m.installed === true || m.ready === true ? "ready" : "absent";
  const voices: SpeechVoice[] = [];
  for (const v of Array.isArray(m.voices) ? m.voices : []) {
    if (typeof v === "string" && v) voices.push({ id: v, label: v });
    else if (isObj(v) && str(v.id)) {
      const voice: SpeechVoice = { id: str(v.id), label: str(v.name) || str(v.label) || str(v.id) };
      if (str(v.lang) || str(v.language)) voice.lang = str(v.lang) || str(v.language);
      voices.push(voice);
    }
  }
  const model: SpeechModel = { id: str(m.id), name: str(m.name) || str(m.label) || str(m.id), languages: texts(m.languages), badges: texts(m.badges), state, voices };
  const size = num(m.sizeBytes) ?? num(m.size);
  if (size !== undefined) model.sizeBytes = size;
  return model;
}

const pickId = (v: unknown) => (typeof v === "string" ? v : isObj(v) ? str(v.modelId) || str(v.id) : "");

/** The reply of speech_models; anything but {stt: [...], tts: [...], selected} is refused. */
export function readCatalogue(reply: unknown): SpeechCatalogue {
  if (!isObj(reply) || !Array.isArray(reply.stt) || !Array.isArray(reply.tts) || !(reply.selected === undefined || reply.selected === null || isObj(reply.selected))) {
    throw new CatalogueError();
  }
  const list = (v: unknown[]) => v.map(readModel).filter((m): m is SpeechModel => m !== undefined);
  const sel = isObj(reply.selected) ? reply.selected : {};
  const selected: SpeechCatalogue["selected"] = {};
  if (pickId(sel.stt)) selected.stt = pickId(sel.stt);
  if (pickId(sel.tts)) selected.tts = pickId(sel.tts);
  const voice = str(sel.voice) || str(sel.ttsVoice) || (isObj(sel.tts) ? str(sel.tts.voice) : "");
  if (voice) selected.voice = voice;
  return { stt: list(reply.stt), tts: list(reply.tts), selected };
}

export const progressKey = (kind: string, id: string) => `${kind}:${id}`;

export interface SpeechDeps {
  control: Pick<ControlEngine, "request" | "onFrame" | "onExit">;
  log?: UiLogger;
}

export class Speech {
  readonly catalogue = signal<SpeechCatalogue | undefined>(undefined);
  readonly loading = signal(false);
  readonly error = signal<string | undefined>(undefined);
  /** Downloads in progress or failed, by kind and model. */
  readonly progress = signal<Readonly<Record<string, SpeechProgress>>>({});
  /** The model an action runs for, and the last action's failure. */
  readonly busy = signal<string | undefined>(undefined);
  readonly actionError = signal<{ key: string; text: string } | undefined>(undefined);
  private readonly log: UiLogger;
  private readonly offs: (() => void)[] = [];

  constructor(private readonly deps: SpeechDeps) {
    this.log = deps.log ?? uiLog;
    this.offs.push(deps.control.onFrame((f) => this.frame(f)));
    this.offs.push(
      deps.control.onExit(() => {
        this.catalogue.value = undefined;
        this.progress.value = {};
      }),
    );
  }

  dispose(): void {
    for (const off of this.offs.splice(0)) off();
  }

  async load(): Promise<void> {
    this.loading.value = true;
    this.error.value = undefined;
    try {
      this.catalogue.value = readCatalogue(await this.deps.control.request("speech_models"));
    } catch (err) {
      const message = err instanceof CatalogueError ? err.message : T.loadFailed(errorText(err));
      this.log.warn("voice", "speech.models.failed", { error: errorText(err) });
      this.error.value = message;
    } finally {
      this.loading.value = false;
    }
  }

  download(kind: SpeechKind, modelId: string): Promise<boolean> {
    return this.act(
      kind,
      modelId,
      async () => {
        this.setProgress(kind, modelId, { state: "downloading" });
        await this.deps.control.request("speech_download", { kind, modelId });
      },
      () => this.dropProgress(kind, modelId),
    );
  }

  cancel(kind: SpeechKind, modelId: string): Promise<boolean> {
    return this.act(kind, modelId, async () => {
      await this.deps.control.request("speech_cancel", { kind, modelId });
      this.dropProgress(kind, modelId);
      this.setState(kind, modelId, "absent");
    });
  }

  remove(kind: SpeechKind, modelId: string): Promise<boolean> {
    return this.act(kind, modelId, async () => {
      await this.deps.control.request("speech_remove", { kind, modelId });
      this.dropProgress(kind, modelId);
      this.setState(kind, modelId, "absent");
    });
  }

  select(kind: SpeechKind, modelId: string, voice?: string): Promise<boolean> {
    return this.act(kind, modelId, async () => {
      const params: { kind: SpeechKind; modelId: string; voice?: string } = { kind, modelId };
      if (voice) params.voice = voice;
      await this.deps.control.request("speech_select", params);
      const c = this.catalogue.peek();
      if (!c) return;
      const selected = { ...c.selected, [kind]: modelId };
      if (kind === "tts") {
        if (voice) selected.voice = voice;
        else delete selected.voice;
      }
      this.catalogue.value = { ...c, selected };
    });
  }

  preview(modelId: string, voice?: string, lang?: string): Promise<boolean> {
    return this.act("tts", modelId, async () => {
      const params: { modelId: string; voice?: string; lang?: string } = { modelId };
      if (voice) params.voice = voice;
      if (lang) params.lang = lang;
      await this.deps.control.request("tts_preview", params);
    });
  }

  private async act(kind: SpeechKind, modelId: string, work: () => Promise<void>, undo?: () => void): Promise<boolean> {
    const key = progressKey(kind, modelId);
    this.busy.value = key;
    this.actionError.value = undefined;
    try {
      await work();
      return true;
    } catch (err) {
      const message = errorText(err);
      undo?.();
      this.log.warn("voice", "speech.action.failed", { kind, modelId, error: message });
      this.actionError.value = { key, text: T.failed(message) };
      return false;
    } finally {
      if (this.busy.peek() === key) this.busy.value = undefined;
    }
  }

  private frame(f: Frame): void {
    if (f.type !== "speech_progress") return;
    const kind = str(f.kind);
    const id = str(f.id);
    if (!kind || !id) return;
    const state = STATES.has(f.state as ModelState) ? (f.state as ModelState) : "downloading";
    if (state === "ready" || state === "absent") {
      this.dropProgress(kind, id);
      this.setState(kind, id, state);
      return;
    }
    const p: SpeechProgress = { state };
    if (str(f.phase)) p.phase = str(f.phase);
    for (const k of ["phaseIndex", "phaseCount", "loaded", "total", "bytesPerSec"] as const) {
      const v = num(f[k]);
      if (v !== undefined) p[k] = v;
    }
    if (state === "error") p.error = str(f.error) || "?";
    this.setProgress(kind, id, p);
    this.setState(kind, id, state);
  }

  private setProgress(kind: string, id: string, p: SpeechProgress): void {
    this.progress.value = { ...this.progress.peek(), [progressKey(kind, id)]: p };
  }

  private dropProgress(kind: string, id: string): void {
    const key = progressKey(kind, id);
    if (!(key in this.progress.peek())) return;
    const { [key]: _gone, ...rest } = this.progress.peek();
    void _gone;
    this.progress.value = rest;
  }

  private setState(kind: string, id: string, state: ModelState): void {
    const c = this.catalogue.peek();
    if (!c || (kind !== "stt" && kind !== "tts")) return;
    const list = c[kind];
    if (!list.some((m) => m.id === id && m.state !== state)) return;
    this.catalogue.value = { ...c, [kind]: list.map((m) => (m.id === id ? { ...m, state } : m)) };
  }
}

/** What a download shows: the phase in words, its step, the bytes and the share done (0..1, when known). */
export function describeProgress(p: SpeechProgress, formatBytes: (n: number) => string): { phase: string; bytes: string; share: number | undefined } {
  const label = p.phase ? (T.phase[p.phase] ?? p.phase) : T.downloading;
  const count = p.phaseCount ?? 0;
  // phaseIndex counts from 0.
  const phase = count > 0 && p.phaseIndex !== undefined ? T.step(label, Math.min(p.phaseIndex + 1, count), count) : label;
  const bytes = p.loaded !== undefined ? T.bytes(formatBytes(p.loaded), p.total ? formatBytes(p.total) : undefined, p.bytesPerSec ? formatBytes(p.bytesPerSec) : undefined) : "";
  const share = p.loaded !== undefined && p.total ? Math.min(1, p.loaded / p.total) : undefined;
  return { phase, bytes, share };
}
