// The import scan's records as the wizard reads them. The reply is read
// leniently: an entry without an id is left out, missing numbers count as 0.

export interface ScanChat {
  path: string;
  id: string;
  title: string;
  cwd: string;
  updatedAt: number;
  sizeBytes: number;
  subagents: number;
  imported: boolean;
}

export interface ScanMcp {
  name: string;
  transport: string;
  target: string;
  disabled: boolean;
  bundles: string[];
  exists: boolean;
}

export interface ScanItem {
  id: string;
  kind: string;
  label: string;
  detail?: string;
  sizeBytes: number;
  exists: boolean;
}

export interface ImportScan {
  chats: ScanChat[];
  mcps: ScanMcp[];
  files: ScanItem[];
}

export type ListKind = keyof ImportScan;
export const LIST_KINDS: readonly ListKind[] = ["chats", "mcps", "files"];

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === "string" ? v : "");
const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0);
const list = (v: unknown): Obj[] => (Array.isArray(v) ? v.filter(isObj) : []);

export function readScan(reply: unknown): ImportScan {
  const r = isObj(reply) ? reply : {};
  const chats: ScanChat[] = [];
  for (const c of list(r.chats)) {
    const path = text(c.path);
    if (!path) continue;
    chats.push({
      path,
      id: text(c.id),
      title: text(c.title),
      cwd: text(c.cwd),
      updatedAt: count(c.updatedAt),
      sizeBytes: count(c.sizeBytes),
      subagents: count(c.subagents),
      imported: c.imported === true,
    });
  }
  const mcps: ScanMcp[] = [];
  for (const m of list(r.mcps)) {
    const name = text(m.name);
    if (!name) continue;
    mcps.push({
      name,
      transport: text(m.transport),
      target: text(m.target),
      disabled: m.disabled === true,
      bundles: Array.isArray(m.bundles) ? m.bundles.filter((b): b is string => typeof b === "string") : [],
      exists: m.exists === true,
    });
  }
  const files: ScanItem[] = [];
  for (const f of list(r.files)) {
    const id = text(f.id);
    if (!id) continue;
    const item: ScanItem = { id, kind: text(f.kind), label: text(f.label) || id, sizeBytes: count(f.sizeBytes), exists: f.exists === true };
    if (typeof f.detail === "string" && f.detail) item.detail = f.detail;
    files.push(item);
  }
  return { chats, mcps, files };
}

/** The id that `import_files` takes for an entry of each list. */
export const entryKey = {
  // The path names exactly one file; two chats may share a session id.
  chats: (c: ScanChat) => c.path,
  mcps: (m: ScanMcp) => m.name,
  files: (f: ScanItem) => f.id,
} as const;

/** Whether the application already holds the entry. */
export const alreadyThere = {
  chats: (c: ScanChat) => c.imported,
  mcps: (m: ScanMcp) => m.exists,
  files: (f: ScanItem) => f.exists,
} as const;

export const sizeOf = {
  chats: (c: ScanChat) => c.sizeBytes,
  mcps: () => 0,
  files: (f: ScanItem) => f.sizeBytes,
} as const;

/** "12,3 MB": sizes in the units of 1024. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toLocaleString("pt-BR", { maximumFractionDigits: v < 10 ? 1 : 0 })} ${units[i]}`;
}
