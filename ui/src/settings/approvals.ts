// The remembered tool approvals of the agent: listed from its database,
// forgotten one by one or all at once. After "all at once", every running
// conversation engine is told too, so none keeps a grant it read earlier.

import { signal } from "@preact/signals";
import { call, type ApprovalGrant } from "../platform/commands";
import { errorText } from "../platform/errors";
import { broadcastSlash, type BroadcastDeps } from "../engine/broadcast";
import { SETTINGS_TEXTS as T } from "./texts";

export const FORGET_APPROVALS = "/forget-approvals";

export class ApprovalsStore {
  readonly grants = signal<readonly ApprovalGrant[] | undefined>(undefined);
  readonly error = signal<string | undefined>(undefined);
  readonly notice = signal<string | undefined>(undefined);
  /** The key being removed, "*" while all are cleared. */
  readonly busy = signal<string | undefined>(undefined);

  constructor(private readonly engines: BroadcastDeps) {}

  async load(): Promise<void> {
    try {
      this.grants.value = await call("approval_grants_list");
      this.error.value = undefined;
    } catch (err) {
      this.error.value = errorText(err);
    }
  }

  async remove(key: string): Promise<void> {
    if (this.busy.peek() !== undefined) return;
    this.busy.value = key;
    this.notice.value = undefined;
    try {
      await call("approval_grants_remove", { key });
      this.grants.value = this.grants.peek()?.filter((g) => g.key !== key);
      this.error.value = undefined;
    } catch (err) {
      this.error.value = errorText(err);
    } finally {
      this.busy.value = undefined;
    }
    await this.load();
  }

  /** Clears the database, then sends "/forget-approvals" to each live engine. */
  async clear(): Promise<void> {
    if (this.busy.peek() !== undefined) return;
    this.busy.value = "*";
    this.notice.value = undefined;
    try {
      await call("approval_grants_clear");
      this.grants.value = [];
      this.error.value = undefined;
    } catch (err) {
      this.error.value = errorText(err);
      this.busy.value = undefined;
      return;
    }
    try {
      const told = await broadcastSlash(this.engines, FORGET_APPROVALS);
      this.notice.value = T.approvalsCleared(told);
    } finally {
      this.busy.value = undefined;
    }
    await this.load();
  }
}
