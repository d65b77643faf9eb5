// The models used most recently on this computer, newest first, as
// "provider/id" keys kept in the page's storage.

const KEY = "kestrun.models.recent.v1";
const KEPT = 5;

export function recentModels(): string[] {
  try {
    const raw = typeof localStorage === "undefined" ? null : localStorage.getItem(KEY);
    const list: unknown = raw ? JSON.parse(raw) : [];
    return Array.isArray(list) ? list.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

export function rememberModel(key: string): void {
  try {
    if (typeof localStorage === "undefined") return;
    const list = [key, ...recentModels().filter((k) => k !== key)].slice(0, KEPT);
    localStorage.setItem(KEY, JSON.stringify(list));
  } catch {
    // Storage can be unavailable: the list is only a help.
  }
}
