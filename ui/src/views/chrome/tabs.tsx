// The tab strip: one tab per open conversation, a spinner while it runs.

import { IconButton } from "../../design/components";
import { CloseIcon, ConversationIcon } from "../../design/icons";
import type { TabModel } from "../../state/tab";
import { VIEW_TEXTS as T } from "../texts";
import { useApp } from "../app-context";
import { plainTitle } from "../format";
import { closeTabGuarded } from "../../shortcuts/actions";
import "./tabs.css";

export function Tabs() {
  const store = useApp().store;
  const active = store.activeId.value;
  return (
    // A strip of buttons, not a tab list: each tab holds its own close button.
    <div class="tabs" role="group" aria-label={T.openTabs}>
      {store.tabs.value.map((t) => (
        <TabButton key={t.id} tab={t} active={t.id === active} />
      ))}
    </div>
  );
}

function TabButton({ tab, active }: { tab: TabModel; active: boolean }) {
  const app = useApp();
  const s = tab.state.value;
  return (
    <div class={`tab${active ? " active" : ""}`} data-status={s.status}>
      <button type="button" class="tab-title" aria-current={active ? "page" : undefined} onClick={() => app.conversations.activate(tab.id)} title={s.cwd}>
        {s.status === "running" ? <span class="spinner" aria-hidden /> : <ConversationIcon class="icon-sm tab-icon" aria-hidden />}
        <span class="tab-label">{plainTitle(s.title)}</span>
      </button>
      <IconButton icon={CloseIcon} label={T.closeTab} class="tab-close" onClick={() => void closeTabGuarded(app, tab.id)} />
    </div>
  );
}
