// What the settings' stores need of the application object: the page's
// store, the log and the engines. The application (src/app) provides it.

import type { UiLogger } from "../log/logger";
import type { ControlEngine } from "../engine/control";
import type { Conversations } from "../engine/conversations";
import type { AppStore } from "../state/store";

export interface SettingsHost {
  readonly store: AppStore;
  readonly log: UiLogger;
  readonly conversations: Conversations;
  readonly control: ControlEngine;
}
