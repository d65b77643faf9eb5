// The interface's store: one signal per field, so views re-render only what
// they read. Tabs are signals of their own inside the `tabs` list.

import { batch, computed, signal } from "@preact/signals";
import type { BrelPaths, SessionSummary, SetupStatus, UpdateState } from "../platform/commands";
import type { ModelRef } from "../rpc/messages";
import { DEFAULT_PREFS, mergePrefs, type FxPrefs, type Prefs } from "./prefs";
import type { Area, ConversationTab, TabModel } from "./tab";

export interface Project {
  id: string;
  name: string;
  cwd: string;
  conversations: string[];
  collapsed?: boolean;
  [key: string]: unknown;
}

export interface Dictation {
  phase: string;
  [key: string]: unknown;
}

export interface UpdateAttempt {
  by: "user" | "background";
  at: number;
}

export class AppStore {
  readonly booted = signal(false);
  readonly tabs = signal<readonly TabModel[]>([]);
  readonly activeId = signal<string | null>(null);
  readonly area = signal<Area>("code");
  /** For the area not shown: the id of the tab it returns to. */
  readonly lastTabs = signal<Partial<Record<Area, string>>>({});
  readonly chatSessions = signal<readonly string[]>([]);
  readonly prefs = signal<Prefs>(DEFAULT_PREFS);
  readonly projects = signal<readonly Project[]>([]);
  readonly sessions = signal<readonly SessionSummary[]>([]);
  readonly controlReady = signal(false);
  readonly dictation = signal<Dictation>({ phase: "idle" });
  readonly setup = signal<SetupStatus | undefined>(undefined);
  readonly chatRoot = signal<string | undefined>(undefined);
  readonly paths = signal<BrelPaths | undefined>(undefined);
  readonly update = signal<UpdateState | undefined>(undefined);
  /** Who started the last update check or download, and when: a failure shows loudly only to the user who asked. */
  readonly updateAttempt = signal<UpdateAttempt | undefined>(undefined);
  /** Models of the control engine (the picker merges a conversation's own). */
  readonly models = signal<readonly ModelRef[]>([]);
  /** Whether chat engines may generate images (the control engine's setting). */
  readonly imagesEnabled = signal(false);
  /** The git branch of each folder a shown tab runs in (null: not a repository, or unknown). */
  readonly branches = signal<Readonly<Record<string, string | null>>>({});
  /** Set when the boot step failed: the page shows "Falha ao iniciar: " and it. */
  readonly bootError = signal<string | undefined>(undefined);

  readonly activeTab = computed(() => {
    const id = this.activeId.value;
    return id === null ? undefined : this.tabs.value.find((t) => t.id === id);
  });

  tab(id: string): TabModel | undefined {
    return this.tabs.peek().find((t) => t.id === id);
  }

  /** Replaces a tab's state through `fn`; no-op for a closed tab. */
  updateTab(id: string, fn: (tab: ConversationTab) => ConversationTab): void {
    const t = this.tab(id);
    if (t) t.state.value = fn(t.state.peek());
  }

  setPrefs(patch: Partial<Prefs>): void {
    this.prefs.value = mergePrefs(this.prefs.peek(), patch);
  }

  setFxPrefs(patch: Partial<FxPrefs>): void {
    const p = this.prefs.peek();
    this.prefs.value = { ...p, fx: { ...p.fx, ...patch } };
  }

  batch(fn: () => void): void {
    batch(fn);
  }
}
