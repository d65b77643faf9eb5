// Where an item goes: nowhere, the banner window, a desktop notification or both.

import type { NotifyPrefs } from "../state/prefs";
import type { NotifyItem } from "./items";

export interface RouteContext {
  /** The main window is visible and has the keyboard focus. */
  focused: boolean;
  activeId: string | null;
  /** The banner window exists (notify_caps); true until answered. */
  bannerWindow: boolean;
}

export interface Route {
  banner: boolean;
  native: boolean;
}

export function route(item: Pick<NotifyItem, "kind" | "tabId">, prefs: NotifyPrefs, ctx: RouteContext): Route {
  const none = { banner: false, native: false };
  if (prefs.events?.[item.kind] === false) return none;
  if (ctx.focused && ctx.activeId === item.tabId && !prefs.whenFocused) return none;
  let banner = prefs.banner !== false;
  let native = prefs.native === true;
  // Without a banner window the banner goes out as a desktop notification.
  if (banner && !ctx.bannerWindow) {
    banner = false;
    native = true;
  }
  return { banner, native };
}
