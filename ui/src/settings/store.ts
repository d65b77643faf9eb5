// The settings window's store: whether it is open, the section shown, and
// the stores behind the sections that talk to native code or to engines.

import { signal } from "@preact/signals";
import type { SettingsHost } from "./host";
import type { EngineClient } from "../rpc/client";
import type { BroadcastDeps } from "../engine/broadcast";
import { ApprovalsStore } from "./approvals";
import { DiagnosticsStore, type DiagnosticsDeps } from "./diagnostics";
import { McpStore } from "./mcp";
import { PrefsEdits } from "./prefs-edits";
import { ToolsStore } from "./tools";
import { UpdatesStore } from "./updates";
import { SETTINGS_TEXTS as T } from "./texts";

export const FIRST_SECTION = "appearance";

/** Ctrl+, opens and closes the settings. */
export function isSettingsKey(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">): boolean {
  return e.key === "," && (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey;
}

export interface EngineEntry {
  label: string;
  pid: number;
}

export class SettingsStore {
  readonly open = signal(false);
  readonly section = signal<string>(FIRST_SECTION);
  readonly prefs: PrefsEdits;
  readonly approvals: ApprovalsStore;
  readonly tools = new ToolsStore();
  readonly updates: UpdatesStore;
  readonly mcp: McpStore;
  readonly diagnostics: DiagnosticsStore;

  constructor(
    readonly app: SettingsHost,
    diagnostics: Omit<DiagnosticsDeps, "log"> = {},
  ) {
    this.prefs = new PrefsEdits(app.store);
    const engines: BroadcastDeps = { store: app.store, engineOf: (id) => app.conversations.engineOf(id), log: app.log };
    this.approvals = new ApprovalsStore(engines);
    this.updates = new UpdatesStore(app.store, app.log);
    this.mcp = new McpStore({ ...engines, screenEngine: () => this.screenEngine() });
    this.diagnostics = new DiagnosticsStore({
      log: app.log,
      header: () => {
        const u = app.store.update.peek();
        return [T.updateCurrent(u?.current ?? ""), `${typeof navigator === "undefined" ? "" : navigator.userAgent}`];
      },
      ...diagnostics,
    });
  }

  show(section?: string): void {
    if (section) this.section.value = section;
    this.open.value = true;
  }

  hide(): void {
    this.open.value = false;
  }

  toggle(): void {
    this.open.value = !this.open.peek();
  }

  /** The shown conversation's running engine, else the control engine (started when needed). */
  screenEngine(): Promise<EngineClient> {
    const id = this.app.store.activeId.peek();
    const rpc = id === null ? undefined : this.app.conversations.engineOf(id);
    return rpc && !rpc.exited ? Promise.resolve(rpc) : this.app.control.ensure();
  }

  /** Running agent processes whose log can be read: open conversations, then the control engine. */
  engineList(): EngineEntry[] {
    const out: EngineEntry[] = [];
    for (const tab of this.app.store.tabs.peek()) {
      const pid = this.app.conversations.engineOf(tab.id)?.pid;
      if (pid !== undefined) out.push({ label: tab.state.peek().title, pid });
    }
    const control = this.app.control.current?.pid;
    if (control !== undefined) out.push({ label: T.engineControl, pid: control });
    return out;
  }
}
