// Path keys of the tree: '\' turned into '/', trailing '/' removed ("/" stays).

export function pathKey(path: string): string {
  const p = path.replace(/\\/g, "/").replace(/\/+$/, "");
  return p === "" && path.startsWith("/") ? "/" : p;
}

export function joinPath(dir: string, rel: string): string {
  const d = pathKey(dir);
  const r = rel.replace(/\\/g, "/").replace(/^\/+/, "");
  if (r === "") return d;
  return d === "/" ? `/${r}` : `${d}/${r}`;
}

/** The folder holding `path`, or undefined for the file-system root. */
export function parentKey(path: string): string | undefined {
  const p = pathKey(path);
  const i = p.lastIndexOf("/");
  if (p === "/" || i < 0) return undefined;
  return i === 0 ? "/" : p.slice(0, i);
}

/** True when `path` lies strictly below `folder`. */
export function isBelow(path: string, folder: string): boolean {
  const f = pathKey(folder);
  const p = pathKey(path);
  return f === "/" ? p.length > 1 && p.startsWith("/") : p.startsWith(`${f}/`);
}

export function lastName(path: string): string {
  const p = pathKey(path);
  return p.slice(p.lastIndexOf("/") + 1) || p;
}
