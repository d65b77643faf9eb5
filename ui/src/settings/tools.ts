// The offered tools: their status rows, and one install or removal at a
// time, whose answer replaces that tool's row.

import { signal } from "@preact/signals";
import { call, type ToolRow } from "../platform/commands";
import { errorText } from "../platform/errors";

export type ToolAction = "install" | "uninstall";

export class ToolsStore {
  readonly rows = signal<readonly ToolRow[] | undefined>(undefined);
  readonly loadError = signal<string | undefined>(undefined);
  /** The tool being installed or removed; the others wait. */
  readonly busy = signal<{ id: string; action: ToolAction } | undefined>(undefined);
  /** The last failure of each tool's install or removal, as the native side wrote it. */
  readonly errors = signal<Readonly<Record<string, string>>>({});

  async load(): Promise<void> {
    try {
      this.rows.value = await call("tools_status");
      this.loadError.value = undefined;
    } catch (err) {
      this.loadError.value = errorText(err);
    }
  }

  /** Whether the tool's row offers an install: not installed, and this build can install it. */
  canInstall(row: ToolRow): boolean {
    return !row.installed && row.unavailable === undefined;
  }

  /** Runs one install or removal; false (and nothing sent) while another one runs or the install is not offered. */
  async run(id: string, action: ToolAction): Promise<boolean> {
    if (this.busy.peek() !== undefined) return false;
    const row = this.rows.peek()?.find((r) => r.id === id);
    if (action === "install" && row !== undefined && !this.canInstall(row)) return false;
    this.busy.value = { id, action };
    this.setError(id, undefined);
    try {
      const row = await call(action === "install" ? "tools_install" : "tools_uninstall", { id });
      this.replace(row);
    } catch (err) {
      this.setError(id, errorText(err));
    } finally {
      this.busy.value = undefined;
    }
    return true;
  }

  private replace(row: ToolRow): void {
    const rows = this.rows.peek() ?? [];
    const i = rows.findIndex((r) => r.id === row.id);
    this.rows.value = i < 0 ? [...rows, row] : rows.map((r, j) => (j === i ? row : r));
  }

  private setError(id: string, text: string | undefined): void {
    const { [id]: _old, ...rest } = this.errors.peek();
    this.errors.value = text === undefined ? rest : { ...rest, [id]: text };
  }
}
