// A conversation tab seen as the row logic's state and back: the tab adds
// its own fields to the same object.

import type { TabState } from "../conversation/types";
import type { ConversationTab } from "../state/tab";

export const asTabState = (t: ConversationTab) => t as unknown as TabState;
export const fromTabState = (t: TabState) => t as unknown as ConversationTab;
