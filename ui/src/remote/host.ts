// What remote control needs of the application object: its stores and
// engines, and a place to plug in the handlers of the phone events. The
// application (src/app) provides it; remote control never imports the
// application itself.

import type { EventCatalogue } from "../platform/events";
import type { UiLogger } from "../log/logger";
import type { ControlEngine } from "../engine/control";
import type { Conversations } from "../engine/conversations";
import type { Terminals } from "../terminals/terminals";
import type { PathsCache } from "../state/paths";
import type { Prefs } from "../state/prefs";
import type { AppStore } from "../state/store";

export const REMOTE_EVENTS = ["remote:request", "remote:pair-confirm", "remote:pairing-ended", "remote:devices", "remote:tunnel", "remote:sessions"] as const;
export type RemoteEventName = (typeof REMOTE_EVENTS)[number];
export type RemoteHandler<K extends RemoteEventName> = (payload: EventCatalogue[K]) => void;

export interface RemoteHost {
  readonly store: AppStore;
  readonly log: UiLogger;
  readonly conversations: Conversations;
  readonly control: ControlEngine;
  readonly terminals: Terminals;
  readonly paths: PathsCache;
  onRemote<K extends RemoteEventName>(name: K, handler: RemoteHandler<K>): () => void;
  setPrefs(patch: Partial<Prefs>): void;
  refreshSessions(): Promise<void>;
}
