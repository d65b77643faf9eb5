// Entry of the main window: runs the start-up sequence, then the boot step,
// then shows the conversation window (or the boot failure). The address
// "?gallery" shows the primitives instead (the screenshot tests' page); its
// code is a chunk of its own, never loaded otherwise.
import { render } from "preact";
import { useEffect } from "preact/hooks";
import { effect, signal } from "@preact/signals";
import { isInApp } from "../platform/bridge";
import { App } from "../app/app";
import { holdUnloadWhileUnsaved } from "../state/close-guard";
import { prefValue } from "../state/prefs";
import { NotifyClient } from "../notify/client";
import { BootFailure, MainView } from "../views/chrome";
import { SetupWizardView } from "../views/setup";
import { AppProvider } from "../views/app-context";
import { PAGE_TEXTS } from "./texts";
import "../design";
import "../views/styles.css";

declare global {
  interface Window {
    /** Set by the shell before the page's scripts when the window is not transparent. */
    __brelOpaque?: boolean;
  }
}

const root = document.documentElement;
/** The conversation column at the narrowest width preset. */
const CHAT_NARROW_PX = 920;
if (window.__brelOpaque === true) root.setAttribute("data-opaque", "");

/** The model picker of the shown tab gets the focus (the "Trocar modelo" button of a notification). */
function focusModelPicker(): void {
  requestAnimationFrame(() => {
    const picker = document.querySelector<HTMLSelectElement>(".composer select.picker");
    if (!picker) return;
    picker.focus();
    try {
      picker.showPicker?.();
    } catch {
      // Not every engine opens a list on request; the focus is enough.
    }
  });
}

/** The notification client and the dictation keys of the main window. */
function startNotifications(app: App): void {
  const voice = app.voice;
  voice.keys.attach(window);
  const client = new NotifyClient({ store: app.store, conversations: app.conversations, dictation: voice.engine, log: app.log, openModelPicker: focusModelPicker });
  void client.start();
}

function startMain(): void {
  const app = new App();
  app.startPage();
  // The statistics ask the control engine to sync before they load.
  app.stats.connectSync(() => app.control.request("stats_sync"), app.log);
  holdUnloadWhileUnsaved();

  const dark = window.matchMedia?.("(prefers-color-scheme: dark)");
  const applyScheme = () => {
    const scheme = app.store.prefs.value.scheme;
    const isDark = scheme === "dark" || (scheme === "system" && dark?.matches === true);
    root.setAttribute("data-scheme", isDark ? "dark" : "light");
  };
  effect(applyScheme);
  dark?.addEventListener?.("change", applyScheme);
  // Page zoom and the conversation column's width follow the preferences.
  effect(() => {
    const prefs = app.store.prefs.value;
    const zoom = prefValue.zoom(prefs);
    app.thinkingView.value = prefs.thinkingView === "peek" || prefs.thinkingView === "max" ? prefs.thinkingView : "min";
    root.style.setProperty("zoom", zoom === 1 ? "" : String(zoom));
    const width = typeof prefs.chatWidth === "number" ? Math.min(1, Math.max(0, prefs.chatWidth)) : 0;
    if (width > 0) root.style.setProperty("--chat-max", `calc(${CHAT_NARROW_PX}px + (100% - ${CHAT_NARROW_PX}px) * ${width})`);
    else root.style.removeProperty("--chat-max");
  });

  const inApp = signal(isInApp());
  const ready = signal(false);

  function Page() {
    useEffect(() => {
      if (isInApp()) startNotifications(app);
      app.initApp().then(
        () => {
          ready.value = true;
          app.watchTurnEnds();
          app.watchBranches();
        },
        () => {},
      );
    }, []);
    const failed = app.store.bootError.value;
    if (failed) return <BootFailure message={failed} />;
    if (!inApp.value) return <p class="boot-failed">{PAGE_TEXTS.outsideApp}</p>;
    if (!ready.value) return null;
    // The first-run wizard stands in for the main view until setup ends.
    const setup = app.store.setup.value;
    if (setup) return <SetupWizardView wizard={app.wizard} status={setup} />;
    return <MainView />;
  }

  const mount = document.getElementById("app");
  if (!mount) return;
  render(
    <AppProvider app={app}>
      <Page />
    </AppProvider>,
    mount,
  );
}

if (new URLSearchParams(location.search).has("gallery")) void import("./gallery").then((g) => g.showGallery());
else startMain();
