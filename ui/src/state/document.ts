// The state document stored whole as state.json: what must survive a restart.

import { isSensitiveKey } from "../log/redact";
import { DEFAULT_FX, DEFAULT_PREFS, SESSION_SORTS, SESSION_SOURCES, type Prefs } from "./prefs";
import type { AppStore, Project } from "./store";
import { newTab, type Area, type ConversationTab, type TabModel } from "./tab";

export interface SavedTab {
  sessionFile?: string;
  cwd: string;
  title: string;
  area: Area;
}

export interface StateDocument {
  version: 1;
  prefs: Prefs;
  projects: Project[];
  openTabs: SavedTab[];
  activeTab?: number;
  area: Area;
  lastTab: Partial<Record<Area, string>>;
  chatSessions: string[];
}

/** The fields of the store the document is made of. */
export interface DocumentSource {
  prefs: Prefs;
  projects: readonly Project[];
  tabs: readonly Pick<ConversationTab, "id" | "sessionFile" | "cwd" | "title" | "area">[];
  activeId: string | null;
  area: Area;
  lastTabs: Partial<Record<Area, string>>;
  chatSessions: readonly string[];
}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);

// Preferences are an open object: a key that names a secret is never written
// to the state file (pane ids are view names, not settings).
function withoutSecrets(v: unknown, depth = 0): unknown {
  if (!isObject(v) || depth > 8) return v;
  const out: Record<string, unknown> = {};
  for (const [k, val] of Object.entries(v)) {
    if (depth === 0 && k === "panes") out[k] = val;
    else if (!isSensitiveKey(k)) out[k] = withoutSecrets(val, depth + 1);
  }
  return out;
}

export function toStateDocument(s: DocumentSource): StateDocument {
  const activeIndex = s.tabs.findIndex((t) => t.id === s.activeId);
  const doc: StateDocument = {
    version: 1,
    prefs: withoutSecrets(s.prefs) as Prefs,
    projects: [...s.projects],
    openTabs: s.tabs.map((t) => {
      const saved: SavedTab = { cwd: t.cwd, title: t.title, area: t.area };
      return t.sessionFile ? { sessionFile: t.sessionFile, ...saved } : saved;
    }),
    area: s.area,
    lastTab: {},
    chatSessions: [...s.chatSessions],
  };
  if (activeIndex >= 0) doc.activeTab = activeIndex;
  else delete doc.activeTab;
  for (const area of ["code", "chat"] as const) {
    const id = area === s.area ? s.activeId : s.lastTabs[area];
    const file = s.tabs.find((t) => t.id === id)?.sessionFile;
    if (file) doc.lastTab[area] = file;
  }
  // Key order of the document is fixed; activeTab sits after openTabs.
  const { version, prefs, projects, openTabs, activeTab, area, lastTab, chatSessions } = doc;
  return { version, prefs, projects, openTabs, ...(activeTab === undefined ? {} : { activeTab }), area, lastTab, chatSessions } as StateDocument;
}

export function documentText(s: DocumentSource): string {
  return JSON.stringify(toStateDocument(s));
}

/** Reads the store's document fields (inside a computed, this subscribes to them). */
export function documentSource(store: AppStore): DocumentSource {
  return {
    prefs: store.prefs.value,
    projects: store.projects.value,
    tabs: store.tabs.value.map((t) => t.state.value),
    activeId: store.activeId.value,
    area: store.area.value,
    lastTabs: store.lastTabs.value,
    chatSessions: store.chatSessions.value,
  };
}

export interface RestoredState {
  prefs: Prefs;
  projects: Project[];
  tabs: TabModel[];
  activeId: string | null;
  area: Area;
  lastTabs: Partial<Record<Area, string>>;
  chatSessions: string[];
  booted: true;
}

function restorePrefs(saved: unknown): Prefs {
  if (!isObject(saved)) return { ...DEFAULT_PREFS };
  const prefs: Prefs = { ...DEFAULT_PREFS, ...saved, fx: { ...DEFAULT_FX, ...(isObject(saved.fx) ? saved.fx : {}) } } as Prefs;
  if (isObject(saved.sessionList)) {
    const sl = saved.sessionList;
    prefs.sessionList = {
      ...sl,
      source: (SESSION_SOURCES as readonly unknown[]).includes(sl.source) ? (sl.source as never) : "all",
      sort: (SESSION_SORTS as readonly unknown[]).includes(sl.sort) ? (sl.sort as never) : "updated",
    };
  } else delete prefs.sessionList;
  return prefs;
}

/** Restores the store's fields from a parsed document, or the defaults from none. */
export function fromStateDocument(doc: unknown, newId: () => string = () => crypto.randomUUID()): RestoredState {
  const d = isObject(doc) ? doc : {};
  const area: Area = d.area === "chat" ? "chat" : "code";
  const tabs: TabModel[] = [];
  for (const entry of Array.isArray(d.openTabs) ? d.openTabs : []) {
    if (!isObject(entry) || typeof entry.cwd !== "string") continue;
    const init: Parameters<typeof newTab>[0] = { id: newId(), area: entry.area === "chat" ? "chat" : "code", cwd: entry.cwd };
    if (typeof entry.sessionFile === "string" && entry.sessionFile) init.sessionFile = entry.sessionFile;
    if (typeof entry.title === "string" && entry.title) init.title = entry.title;
    tabs.push(newTab(init));
  }
  const lastTab = isObject(d.lastTab) ? d.lastTab : {};
  const remembered = (a: Area) => tabs.find((t) => t.state.peek().area === a && lastTab[a] !== undefined && t.state.peek().sessionFile === lastTab[a]);
  const index = typeof d.activeTab === "number" ? d.activeTab : 0;
  let active = tabs[index]?.state.peek().area === area ? tabs[index] : undefined;
  active ??= remembered(area) ?? tabs.find((t) => t.state.peek().area === area);
  const other: Area = area === "code" ? "chat" : "code";
  const lastTabs: Partial<Record<Area, string>> = {};
  const otherTab = remembered(other);
  if (otherTab) lastTabs[other] = otherTab.id;
  return {
    prefs: restorePrefs(d.prefs),
    projects: Array.isArray(d.projects) ? (d.projects as Project[]) : [],
    tabs,
    activeId: active?.id ?? null,
    area,
    lastTabs,
    chatSessions: Array.isArray(d.chatSessions) ? d.chatSessions.filter((x): x is string => typeof x === "string") : [],
    booted: true,
  };
}
