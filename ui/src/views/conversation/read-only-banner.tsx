// The banner of a conversation another program holds, with the way out: a
// copy of it in the app.

import { useState } from "preact/hooks";
import { errorText } from "../../platform/errors";
import { ENGINE_TEXTS } from "../../engine/texts";
import { useApp } from "../app-context";
import type { ConversationTab } from "../../state/tab";

export function ReadOnlyBanner({ tab }: { tab: ConversationTab }) {
  const app = useApp();
  const [error, setError] = useState<string | undefined>();
  return (
    <div class="banner" role="status">
      <span>{ENGINE_TEXTS.readOnly(ENGINE_TEXTS.terminalCopy)}</span>
      <button type="button" class="btn btn-sm" onClick={() => app.conversations.continueInAppCopy(tab.id).catch((err: unknown) => setError(errorText(err)))}>
        {ENGINE_TEXTS.continueCopy}
      </button>
      {error && <span class="error">{error}</span>}
    </div>
  );
}
