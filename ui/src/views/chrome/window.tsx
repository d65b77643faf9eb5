// The main window's frame: title bar, sidebar and tabs around the shown
// conversation; or the title bar and the reason the start-up failed.

import { lazy, Suspense } from "preact/compat";
import { useEffect } from "preact/hooks";
import { EmptyState } from "../../design/components";
import { FolderOpenIcon } from "../../design/icons";
import { useApp } from "../app-context";
import { Pane } from "../conversation/pane";
import { FilesSide, filesPaneSide, FilesToggle } from "../files";
import { TerminalsPane, TerminalsToggle } from "../terminals";
import { CanvasToggle, CanvasView } from "../canvas";
import { VIEW_TEXTS as T } from "../texts";
import { Sidebar } from "./sidebar";
import { Tabs } from "./tabs";
import { useWindowShortcuts } from "./shortcuts";
import { TitleBar } from "./title-bar";
import { DiscardDialogHost } from "./discard-dialog";
import { isSettingsKey } from "../../settings/store";
import "./window.css";

// The statistics and their chart library load the first time they open.
const StatsView = lazy(() => import("../stats").then((m) => ({ default: m.StatsView })));
// So do the settings.
const SettingsView = lazy(() => import("../settings/settings-view").then((m) => ({ default: m.SettingsView })));

export function MainView() {
  const app = useApp();
  const active = app.store.activeTab.value;
  const filesLeft = filesPaneSide(app) === "left";
  const stats = app.stats;
  // Choosing or opening a conversation leaves the statistics.
  const activeId = app.store.activeId.value;
  useEffect(() => stats.hide(), [activeId]);
  const settings = app.settings;
  useWindowShortcuts(app);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isSettingsKey(e)) return;
      e.preventDefault();
      settings.toggle();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [settings]);
  return (
    <div class="window">
      <TitleBar onSettings={() => settings.toggle()} />
      <div class="body">
        <Sidebar />
        {filesLeft && <FilesSide />}
        {/* A click on a conversation's tab, the shown one included, leaves the statistics. */}
        <main class="main" onClickCapture={(e) => (e.target as HTMLElement).closest?.(".tab-title") && stats.hide()}>
          {/* The tabs and, at the strip's end and never over it, the panes' toggles. */}
          <div class="main-head">
            <Tabs />
            <div class="pane-toggles">
              <CanvasToggle />
              <TerminalsToggle />
              <FilesToggle />
            </div>
          </div>
          {stats.open.value ? (
            <Suspense fallback={null}>
              <StatsView store={stats} onClose={() => stats.hide()} />
            </Suspense>
          ) : active && app.canvasPane.open.value ? (
            <>
              {/* The terminals show under the canvas as under the conversation. */}
              <CanvasView key={active.id} tab={active.state} />
              <TerminalsPane />
            </>
          ) : active ? (
            <>
              <Pane key={active.id} tab={active.state} />
              <TerminalsPane />
            </>
          ) : (
            <div class="empty">
              <EmptyState icon={FolderOpenIcon} title={T.emptyPaneTitle}>
                {app.store.projects.value.length > 0 ? T.emptyPaneWithFolder : T.emptyPane}
              </EmptyState>
            </div>
          )}
        </main>
        {!filesLeft && <FilesSide />}
      </div>
      {settings.open.value && (
        <Suspense fallback={null}>
          <SettingsView />
        </Suspense>
      )}
      <DiscardDialogHost />
    </div>
  );
}

export function BootFailure({ message }: { message: string }) {
  return (
    <div class="window">
      <TitleBar />
      <div class="boot-failed" role="alert">
        {message}
      </div>
    </div>
  );
}
