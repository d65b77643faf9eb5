// The main window's look as the banner window takes it: the style variables,
// the colour scheme and whether motion is reduced.

import type { Json } from "../platform/commands";

export interface BannerTheme {
  vars: Record<string, string>;
  scheme: "light" | "dark";
  reducedMotion: boolean;
}

/** Reads the theme of this page (the main window). */
export function currentTheme(reduceMotionPref: "system" | "on" | "off" | undefined): BannerTheme {
  const vars: Record<string, string> = {};
  let scheme: "light" | "dark" = "light";
  if (typeof document !== "undefined" && typeof getComputedStyle === "function") {
    const root = document.documentElement;
    const style = getComputedStyle(root);
    for (let i = 0; i < style.length; i++) {
      const name = style.item(i);
      if (name.startsWith("--")) vars[name] = style.getPropertyValue(name).trim();
    }
    scheme = root.getAttribute("data-scheme") === "dark" ? "dark" : "light";
  }
  const systemReduced = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  const reducedMotion = reduceMotionPref === "on" || (reduceMotionPref !== "off" && systemReduced);
  return { vars, scheme, reducedMotion };
}

/** The theme as a pushed snapshot carries it; anything else gives undefined. */
export function themeOf(value: Json | undefined): BannerTheme | undefined {
  if (!value || typeof value !== "object" || Array.isArray(value)) return undefined;
  const vars: Record<string, string> = {};
  const raw = value.vars;
  if (raw && typeof raw === "object" && !Array.isArray(raw)) {
    for (const [k, v] of Object.entries(raw)) if (k.startsWith("--") && typeof v === "string") vars[k] = v;
  }
  return { vars, scheme: value.scheme === "dark" ? "dark" : "light", reducedMotion: value.reducedMotion === true };
}
