// The tab strip: one tab per open conversation, a spinner while it runs.

import { IconButton } from "../../design/components";
import { CloseIcon, ConversationIcon } from "../../design/icons";
import type { TabModel } from "../../state/tab";
import { VIEW_TEXTS as T } from "../texts";
import { useApp } from "../app-context";
import "./tabs.css";

export function Tabs() {
  const store = useApp().store;
  const active = store.activeId.value;
  return (
    <div class="tabs" role="tablist">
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
    <div class={`tab${active ? " active" : ""}`} role="tab" aria-selected={active} data-status={s.status}>
      <button type="button" class="tab-title" onClick={() => app.conversations.activate(tab.id)} title={s.cwd}>
        {s.status === "running" ? <span class="spinner" aria-hidden /> : <ConversationIcon class="icon-sm tab-icon" aria-hidden />}
        <span class="tab-label">{s.title}</span>
      </button>
      <IconButton icon={CloseIcon} label={T.closeTab} class="tab-close" onClick={() => app.conversations.close(tab.id)} />
    </div>
  );
}
