// When each tab was last used and the order in which tabs were activated: the
// sweep and following read both to tell idle tabs from recent ones.

export class TabActivity {
  private readonly usedAt = new Map<string, number>();
  private recentIds: string[] = [];

  constructor(private readonly now: () => number) {}

  touch(tabId: string): void {
    this.usedAt.set(tabId, this.now());
  }

  /** When the tab was last used; 0 for a tab never used. */
  lastUsed(tabId: string): number {
    return this.usedAt.get(tabId) ?? 0;
  }

  /** Tabs in order of most recent activation. */
  recent(): readonly string[] {
    return this.recentIds;
  }

  /** Puts the tab first; tabs that no longer `exist` leave the order. */
  activated(tabId: string, exists: (id: string) => boolean): void {
    this.recentIds = [tabId, ...this.recentIds.filter((id) => id !== tabId && exists(id))];
  }

  forget(tabId: string): void {
    this.usedAt.delete(tabId);
    this.recentIds = this.recentIds.filter((id) => id !== tabId);
  }
}
