// The main window's frame: title bar, sidebar and tabs around the shown
// conversation; or the title bar and the reason the start-up failed.

import { EmptyState } from "../../design/components";
import { FolderOpenIcon } from "../../design/icons";
import type { App } from "../../state/boot";
import { Pane } from "../conversation/pane";
import { FilesSide, filesPaneSide, FilesToggle } from "../files";
import { VIEW_TEXTS as T } from "../texts";
import { Sidebar } from "./sidebar";
import { Tabs } from "./tabs";
import { TitleBar } from "./title-bar";

export function MainView({ app }: { app: App }) {
  const active = app.store.activeTab.value;
  const filesLeft = filesPaneSide(app) === "left";
  return (
    <div class="window">
      <TitleBar />
      <div class="body">
        <Sidebar app={app} />
        {filesLeft && <FilesSide app={app} />}
        <main class="main">
          <FilesToggle app={app} />
          <Tabs app={app} />
          {active ? (
            <Pane key={active.id} app={app} tab={active.state} />
          ) : (
            <div class="empty">
              <EmptyState icon={FolderOpenIcon} title={T.emptyPaneTitle}>
                {app.store.projects.value.length > 0 ? T.emptyPaneWithFolder : T.emptyPane}
              </EmptyState>
            </div>
          )}
        </main>
        {!filesLeft && <FilesSide app={app} />}
      </div>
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
