// An edit tool's call that carries the unified diff of its change in the
// result's details, with the path it edited.

export interface ToolEdit {
  path: string;
  diff: string;
}

export function toolEdit(row: { args?: unknown; details?: Record<string, unknown> }): ToolEdit | undefined {
  const diff = row.details?.diff;
  if (typeof diff !== "string" || diff === "") return undefined;
  const args = (row.args ?? {}) as Record<string, unknown>;
  const path = [args.path, args.file_path, row.details?.path].find((p): p is string => typeof p === "string" && p !== "");
  return path === undefined ? undefined : { path, diff };
}
