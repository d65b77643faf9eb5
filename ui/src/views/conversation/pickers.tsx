// The composer's model and reasoning-level pickers. The level list is drawn
// by the page: its native popup opened off the bottom of the screen.

import { useApp } from "../app-context";
import type { ConversationTab } from "../../state/tab";
import type { ThinkingLevel } from "../../rpc/messages";
import { thinkingChoices } from "../../engine/thinking-levels";
import { VIEW_TEXTS as T } from "../texts";
import { ListPicker } from "../../design/list-picker";

export function Pickers({ tab }: { tab: ConversationTab }) {
  const app = useApp();
  const models = app.store.models.value;
  // A model read from the session file may lack its provider: match it by id.
  const shown = tab.model && !tab.model.provider ? models.find((m) => m.id === tab.model!.id) : tab.model;
  const current = shown ? `${shown.provider}/${shown.id}` : "";
  const setModel = (v: string) => {
    const i = v.indexOf("/");
    if (i > 0) app.conversations.request(tab.id, "set_model", { provider: v.slice(0, i), modelId: v.slice(i + 1) }).catch(() => {});
  };
  const setLevel = (level: ThinkingLevel) => app.conversations.request(tab.id, "set_thinking_level", { level }).catch(() => {});
  return (
    <div class="pickers">
      {models.length > 0 && (
        <select class="select select-sm picker" title={T.model} aria-label={T.model} value={current} onChange={(e) => setModel(e.currentTarget.value)}>
          {!current && <option value="">{T.model}</option>}
          {models.map((m) => (
            <option key={`${m.provider}/${m.id}`} value={`${m.provider}/${m.id}`}>
              {m.id}
            </option>
          ))}
        </select>
      )}
      <ListPicker
        class="thinking-picker"
        label={T.thinkingLevel}
        placeholder={T.thinkingLevel}
        value={tab.thinkingLevel ?? ""}
        choices={thinkingChoices(tab.thinkingLevels, tab.thinkingLevel)}
        onChoose={(level) => void setLevel(level as ThinkingLevel)}
      />
    </div>
  );
}
