// brel_paths, asked once: the answer is kept for the page's lifetime.
import { call, type BrelPaths } from "../platform/commands";

export class PathsCache {
  private answer: Promise<BrelPaths> | undefined;

  get(): Promise<BrelPaths> {
    if (!this.answer) {
      const p = call("brel_paths");
      // A failed ask may be repeated; a success is kept.
      p.catch(() => {
        if (this.answer === p) this.answer = undefined;
      });
      this.answer = p;
    }
    return this.answer;
  }
}
