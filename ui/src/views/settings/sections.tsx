// The sections of the settings window, in the order the window lists them.
// A section is a component without props; it reaches the settings store
// through `useSettings`.

import type { JSX } from "preact";
import { AppearanceSection } from "./sections/appearance";
import { AccountsSection } from "./sections/accounts";
import { ApprovalsSection } from "./sections/approvals";
import { ConversationsSection } from "./sections/conversations";
import { DiagnosticsSection } from "./sections/diagnostics";
import { DictationSection } from "./sections/dictation";
import { McpSection } from "./sections/mcp";
import { NotificationsSection } from "./sections/notifications";
import { ToolsSection } from "./sections/tools";
import { UpdatesSection } from "./sections/updates";
import { VoiceSection } from "./sections/voice";
import { RemoteSection } from "../remote/remote-section";
import { ShortcutsSection } from "./sections/shortcuts";
import { SHORTCUT_TEXTS } from "../../shortcuts/texts";
import { SETTINGS_TEXTS as T } from "../../settings/texts";

export interface SettingsSection {
  id: string;
  title: string;
  component: () => JSX.Element;
}

export const SETTINGS_SECTIONS: readonly SettingsSection[] = [
  { id: "appearance", title: T.sections.appearance, component: AppearanceSection },
  { id: "notifications", title: T.sections.notifications, component: NotificationsSection },
  { id: "dictation", title: T.sections.dictation, component: DictationSection },
  { id: "conversations", title: T.sections.conversations, component: ConversationsSection },
  { id: "accounts", title: T.sections.accounts, component: AccountsSection },
  { id: "voice", title: T.sections.voice, component: VoiceSection },
  { id: "mcp", title: T.sections.mcp, component: McpSection },
  { id: "approvals", title: T.sections.approvals, component: ApprovalsSection },
  { id: "remote", title: T.sections.remote, component: RemoteSection },
  { id: "tools", title: T.sections.tools, component: ToolsSection },
  { id: "updates", title: T.sections.updates, component: UpdatesSection },
  { id: "shortcuts", title: SHORTCUT_TEXTS.section, component: ShortcutsSection },
  { id: "diagnostics", title: T.sections.diagnostics, component: DiagnosticsSection },
];
