// Entry of the always-on-top notification window: the banners of the stored
// items, the main window's theme, and the height the window needs.
import { render } from "preact";
import { effect } from "@preact/signals";
import { BannerStore } from "../notify/banner";
import { uiLog } from "../log/logger";
import { BannerStack } from "../views/notify";
import "../design";
import "../views/notify/banner.css";

const root = document.getElementById("notify");
const html = document.documentElement;

const store = new BannerStore({
  measure: () => root?.getBoundingClientRect().height ?? 0,
  onError: (where, error) => uiLog.warn("notify", "notify.banner.page.failed", { command: where, error }),
});

// The pushed theme: the main window's style variables, scheme and motion.
effect(() => {
  const theme = store.theme.value;
  if (!theme) return;
  for (const [name, value] of Object.entries(theme.vars)) html.style.setProperty(name, value);
  html.setAttribute("data-scheme", theme.scheme);
  if (theme.reducedMotion) html.setAttribute("data-reduced-motion", "");
  else html.removeAttribute("data-reduced-motion");
});

if (root) {
  render(<BannerStack store={store} />, root);
  if (typeof ResizeObserver === "function") new ResizeObserver(() => store.layout()).observe(root);
  void store.start();
}
window.addEventListener("pagehide", () => store.stop());
