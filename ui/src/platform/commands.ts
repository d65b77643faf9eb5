// The catalogue of native commands: name → argument object and result.
// `call` is the only way the interface reaches native code by name, so a typo
// or a wrong argument shape is a compile error instead of a runtime reject.

import { invoke, invokeRaw, type IpcChannel } from "./bridge";
import type { EngineEvent } from "./engine-events";

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
type NoArgs = Record<string, never>;

// ---- records shared by several commands ----

export interface BrelPaths {
  home: string;
  agentDir: string;
  sessionsDir: string;
  configYml: string;
  userMcpJson: string;
  appDataDir: string;
  chatRoot: string;
}
export interface CliOutput {
  code: number | null;
  stdout: string;
  stderr: string;
}
export interface AgentInfo {
  path: string | null;
  version: string | null;
  semver: string | null;
  agentDir: string;
  error?: string;
}
export type SessionSource = "app" | "windows";
export interface SessionSummary {
  path: string;
  id: string;
  cwd: string;
  title: string;
  startedAt: number;
  updatedAt: number;
  sizeBytes: number;
  source: SessionSource;
  parentSession?: string;
  firstPrompt?: string;
  pinned: boolean;
}
/** An agent message as stored in a session file or sent in frames. */
export type StoredMessage = Record<string, unknown> & { role?: unknown };
export interface SessionTranscript {
  messages: StoredMessage[];
  offset: number;
  model?: string;
  thinkingLevel?: string;
}
export interface SessionTail extends SessionTranscript {
  reset: boolean;
}
export interface LastMessage {
  user: boolean;
  text: string;
}
export interface FileTouch {
  id: string;
  name: string;
  startedAt: number;
  endedAt: number | null;
  args: Record<string, Json>;
  details: Record<string, Json>;
}
export interface ApprovalGrant {
  key: string;
  tool: string;
  tier: string;
  subject: string;
  approvedAt: string;
}
export interface FsEntry {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
  mtime: number;
  ignored: boolean;
}
export interface FileContent {
  text: string | null;
  size: number;
  binary: boolean;
  tooLarge: boolean;
}
export interface FileBytes {
  base64: string;
  size: number;
  mtime: number;
}
export interface FileStat {
  size: number;
  mtime: number;
}
export interface WriteOutcome {
  conflict: boolean;
  mtime: number;
}
export type WatchKind = "create" | "modify" | "rename" | "remove";
export interface WatchBatch {
  kind: WatchKind;
  paths: string[];
}
export interface GitFileChange {
  path: string;
  status: string;
  staged: boolean;
}
export interface GitStatus {
  branch: string | null;
  ahead: number;
  behind: number;
  files: GitFileChange[];
}
export interface TunnelState {
  state: string;
  host: string | null;
  error: string | null;
  expired: boolean;
}
export interface Device {
  id: string;
  name: string;
  /** Whole seconds since the Unix epoch, as devices.json keeps them. */
  pairedAt: number;
  /** Whole seconds since the Unix epoch; null until the phone first connects. */
  lastSeen: number | null;
}
export interface RemoteStatus {
  enabled: boolean;
  running: boolean;
  hostName: string;
  devices: Device[];
  /** Live phone connections. */
  sessions: number;
  error: string | null;
}
export interface RemoteModeReply {
  mode: "auto" | "lan";
  ownServer: boolean;
  tunnel: TunnelState;
}
export interface RemoteRelayReply {
  url: string | null;
  configured: boolean;
}
export interface RemoteSettingsChange {
  status: RemoteStatus;
  pairAgain: string[];
}
export interface PairBegin {
  display: string;
  qrOnly: boolean;
  expiresInMs: number;
  qrSize: number;
  /** qrSize × qrSize of "1" (dark) and "0", row by row, without the quiet zone. */
  qrModules: string;
}
/** A phone asks to pair: its name and the check code it shows. */
export interface PairConfirm {
  id: number;
  deviceId: string;
  name: string;
  check: string;
}
/** How a pairing ended: "paired", "refused", "cancelled", "expired" or "attempts". */
export interface PairingEnded {
  outcome: string;
}
/** One entry of the shared-file store. */
export interface SharedFileEntry {
  id: string;
  sha256: string;
  name: string;
  size: number;
  mime: string;
  note?: string;
  createdAt: number;
  sessionFile: string;
  sessionId?: string;
  title?: string;
  cwd?: string;
  toolCallId?: string;
}
export interface SharedFilesUsage {
  bytes: number;
  files: number;
}
export interface ModelPerf {
  key: string;
  samples: number;
  outputTokens: number;
  genMs: number;
  ttftSamples: number;
  ttftMs: number;
  updatedAt: number;
}
/** One message on a terminal's channel; "exit" may come before the last "data". */
export type TerminalEvent = { type: "data"; text: string } | { type: "exit"; code: number | null };
export type NotificationItem = Record<string, Json> & { id?: string };
/** What the banner window shows: every stored item, oldest first, and the pushed theme. */
export interface NotifySnapshot {
  items: NotificationItem[];
  theme: Json;
}
export type UpdatePhase = "idle" | "checking" | "available" | "downloading" | "ready" | "error";
/**
 * The self-update state as the native side sends it: the first three keys are
 * always there; each optional one is left out when absent, never null.
 * `reason` is present exactly when `installable` is false.
 */
export interface UpdateState {
  phase: UpdatePhase;
  current: string;
  installable: boolean;
  reason?: string;
  version?: string;
  notes?: string;
  date?: string;
  downloaded?: number;
  total?: number;
  error?: string;
  checkedAt?: number;
}
export interface SetupStatus {
  done: boolean;
  appRoot: string;
  windows: { found: boolean; root: string; agentDir: string; binary?: string; version?: string };
  [key: string]: Json | undefined | SetupStatus["windows"];
}
/** One offered tool's status row, as `tools_status`, `tools_install` and `tools_uninstall` answer it. */
export interface ToolRow {
  id: string;
  name: string;
  purpose: string;
  license: string;
  source: string;
  version: string;
  installed: boolean;
  needsRestart: boolean;
  thirdParty: boolean;
  detail?: string;
  /** Why this build cannot install the tool, in the user's words; absent when it can. */
  unavailable?: string;
  [key: string]: Json | undefined;
}
export interface ImportChoice {
  chats: string[];
  mcps: string[];
  files: string[];
}

// ---- the catalogue ----

export interface SpawnArgs {
  procId: string;
  cwd: string;
  resume?: string | null;
  extraArgs?: string[] | null;
  area?: "chat" | null;
  images?: boolean | null;
}

export interface CommandCatalogue {
  // application core
  log_append: { args: "raw"; result: null };
  log_tail: { args: { maxBytes: number; enginePid?: number | null }; result: string };
  logs_dir: { args: NoArgs; result: string };
  // agent engine and sessions
  brel_spawn: { args: SpawnArgs & { onEvent: IpcChannel<EngineEvent> }; result: { pid: number } };
  brel_write: { args: { procId: string; line: string }; result: null };
  brel_kill: { args: { procId: string }; result: null };
  brel_kill_all: { args: NoArgs; result: null };
  brel_cli: { args: { args: string[]; cwd?: string | null; timeoutMs?: number | null }; result: CliOutput };
  brel_info: { args: NoArgs; result: AgentInfo };
  brel_paths: { args: NoArgs; result: BrelPaths };
  sessions_list: { args: { limit?: number | null; includeWindows?: boolean | null }; result: SessionSummary[] };
  session_tail: { args: { path: string; offset: number }; result: SessionTail };
  session_transcript: { args: { path: string }; result: SessionTranscript };
  session_started_at: { args: { path: string }; result: number | null };
  session_last_messages: { args: { paths: string[] }; result: Record<string, LastMessage> };
  session_set_pinned: { args: { id: string; source: SessionSource; pinned: boolean }; result: null };
  subagent_file_touches: { args: { paths: string[] }; result: Record<string, FileTouch[]> };
  approval_grants_list: { args: NoArgs; result: ApprovalGrant[] };
  approval_grants_remove: { args: { key: string }; result: null };
  approval_grants_clear: { args: NoArgs; result: null };
  // workspace files and git
  fs_list: { args: { dir: string; showHidden?: boolean | null; showIgnored?: boolean | null }; result: FsEntry[] };
  fs_read: { args: { path: string }; result: FileContent };
  fs_read_bytes: { args: { path: string; maxBytes: number }; result: FileBytes };
  fs_stat: { args: { path: string }; result: FileStat };
  fs_stat_many: { args: { paths: string[] }; result: (FileStat | null)[] };
  fs_write: { args: { path: string; text: string; base64?: boolean | null }; result: null };
  fs_write_checked: {
    args: { path: string; text?: string | null; base64?: boolean | null; expectedMtime?: number | null; force?: boolean | null };
    result: WriteOutcome;
  };
  fs_watch: { args: { root: string; recursive?: boolean | null; onEvent: IpcChannel<WatchBatch> }; result: { watchId: string } };
  fs_unwatch: { args: { watchId: string }; result: null };
  git_status: { args: { root: string }; result: GitStatus | null };
  git_diff_file: { args: { root: string; path: string }; result: string };
  canvas_load: { args: { sessionId: string }; result: string | null };
  canvas_save: { args: { sessionId: string; json: string }; result: null };
  app_state_load: { args: NoArgs; result: string | null };
  app_state_save: { args: { json: string }; result: null };
  // remote control
  remote_status: { args: NoArgs; result: RemoteStatus };
  remote_enable: { args: { enabled: boolean }; result: RemoteStatus };
  remote_mode_get: { args: NoArgs; result: RemoteModeReply };
  remote_mode_set: { args: { mode: "auto" | "lan" }; result: RemoteSettingsChange & { view: RemoteModeReply } };
  remote_relay_get: { args: NoArgs; result: RemoteRelayReply };
  remote_relay_set: { args: { url: string; token: string }; result: RemoteSettingsChange & { relay: RemoteRelayReply } };
  remote_relay_clear: { args: NoArgs; result: RemoteSettingsChange & { relay: RemoteRelayReply } };
  remote_pair_begin: { args: NoArgs; result: PairBegin };
  remote_pair_answer: { args: { id: number; allow: boolean }; result: null };
  remote_pair_cancel: { args: NoArgs; result: null };
  remote_revoke: { args: { deviceId: string }; result: RemoteStatus };
  remote_respond: { args: { id: number; result?: Json; error?: string | null }; result: null };
  remote_emit: { args: { session?: number | null; event: string; data: Json }; result: null };
  shared_files_list: { args: NoArgs; result: SharedFileEntry[] };
  shared_files_usage: { args: NoArgs; result: SharedFilesUsage };
  shared_files_clear: { args: NoArgs; result: SharedFilesUsage };
  shared_file_remove: { args: { id: string }; result: null };
  shared_file_path: { args: { id: string }; result: string | null };
  shared_file_reveal: { args: { id: string }; result: null };
  // statistics
  stats_start: { args: NoArgs; result: { port: number } };
  model_perf_list: { args: NoArgs; result: ModelPerf[] };
  stats_get: { args: { path: string }; result: string };
  // desktop integration
  pty_spawn: {
    args: { id: string; cwd: string; cols: number; rows: number; shell?: string | null; onEvent: IpcChannel<TerminalEvent> };
    result: { pid: number | null; shell: string };
  };
  pty_write: { args: { id: string; data: string }; result: null };
  pty_resize: { args: { id: string; cols: number; rows: number }; result: null };
  pty_kill: { args: { id: string }; result: null };
  pty_kill_all: { args: NoArgs; result: null };
  notify_native: { args: { item: NotificationItem; title: string; body: string; buttons?: Json[] | null }; result: null };
  notify_push: { args: { item: NotificationItem; theme: Json; monitor?: string | null }; result: null };
  notify_list: { args: NoArgs; result: NotifySnapshot };
  notify_open: { args: { id: string }; result: null };
  notify_action: { args: { id: string; action: string }; result: null };
  notify_command: { args: { command: Json }; result: null };
  notify_feedback: { args: { payload: Json }; result: null };
  notify_dismiss: { args: { id: string }; result: null };
  notify_layout: { args: { height: number }; result: null };
  notify_focus: { args: { focus: boolean }; result: null };
  notify_caps: { args: NoArgs; result: { banner: boolean } };
  voice_meter_start: { args: NoArgs; result: null };
  voice_meter_stop: { args: NoArgs; result: null };
  audio_ready: { args: NoArgs; result: unknown };
  // setup, tools, import and updates
  setup_status: { args: NoArgs; result: SetupStatus };
  setup_finish: { args: { summary: string }; result: null };
  tools_status: { args: NoArgs; result: ToolRow[] };
  tools_install: { args: { id: string }; result: ToolRow };
  tools_uninstall: { args: { id: string }; result: ToolRow };
  import_scan: { args: NoArgs; result: { chats: Json[]; mcps: Json[]; files: Json[] } & Record<string, Json> };
  import_files: { args: { choice: ImportChoice }; result: { done: Json; failed: { id: string; error: string }[] } };
  session_copy_to_app: { args: { path: string }; result: { path: string } };
  session_copy_to_area: { args: { path: string; cwd?: string | null }; result: { sessionFile: string } & Record<string, Json> };
  update_state: { args: NoArgs; result: UpdateState };
  update_check: { args: NoArgs; result: UpdateState };
  update_download: { args: NoArgs; result: UpdateState };
  update_restart: { args: NoArgs; result: null };
}

export type CommandName = keyof CommandCatalogue;
export type ArgsOf<K extends CommandName> = CommandCatalogue[K]["args"];
export type ResultOf<K extends CommandName> = CommandCatalogue[K]["result"];
type JsonCommand = { [K in CommandName]: ArgsOf<K> extends "raw" ? never : K }[CommandName];

/** Every command name, in the order of the catalogue (the native side knows exactly these). */
export const COMMAND_NAMES = [
  "log_append",
  "log_tail",
  "logs_dir",
  "brel_spawn",
  "brel_write",
  "brel_kill",
  "brel_kill_all",
  "brel_cli",
  "brel_info",
  "brel_paths",
  "sessions_list",
  "session_tail",
  "session_transcript",
  "session_started_at",
  "session_last_messages",
  "session_set_pinned",
  "subagent_file_touches",
  "approval_grants_list",
  "approval_grants_remove",
  "approval_grants_clear",
  "fs_list",
  "fs_read",
  "fs_read_bytes",
  "fs_stat",
  "fs_stat_many",
  "fs_write",
  "fs_write_checked",
  "fs_watch",
  "fs_unwatch",
  "git_status",
  "git_diff_file",
  "canvas_load",
  "canvas_save",
  "app_state_load",
  "app_state_save",
  "remote_status",
  "remote_enable",
  "remote_mode_get",
  "remote_mode_set",
  "remote_relay_get",
  "remote_relay_set",
  "remote_relay_clear",
  "remote_pair_begin",
  "remote_pair_answer",
  "remote_pair_cancel",
  "remote_revoke",
  "remote_respond",
  "remote_emit",
  "shared_files_list",
  "shared_files_usage",
  "shared_files_clear",
  "shared_file_remove",
  "shared_file_path",
  "shared_file_reveal",
  "stats_start",
  "model_perf_list",
  "stats_get",
  "pty_spawn",
  "pty_write",
  "pty_resize",
  "pty_kill",
  "pty_kill_all",
  "notify_native",
  "notify_push",
  "notify_list",
  "notify_open",
  "notify_action",
  "notify_command",
  "notify_feedback",
  "notify_dismiss",
  "notify_layout",
  "notify_focus",
  "notify_caps",
  "voice_meter_start",
  "voice_meter_stop",
  "audio_ready",
  "setup_status",
  "setup_finish",
  "tools_status",
  "tools_install",
  "tools_uninstall",
  "import_scan",
  "import_files",
  "session_copy_to_app",
  "session_copy_to_area",
  "update_state",
  "update_check",
  "update_download",
  "update_restart",
] as const satisfies readonly CommandName[];

// Compile-time check that the list and the catalogue hold the same names.
type Missing = Exclude<CommandName, (typeof COMMAND_NAMES)[number]>;
const _allListed: [Missing] extends [never] ? true : Missing = true;
void _allListed;

/** Calls a command of the catalogue; rejects with an Error whose message is the command's text. */
export function call<K extends JsonCommand>(name: K, ...args: ArgsOf<K> extends NoArgs ? [args?: ArgsOf<K>] : [args: ArgsOf<K>]): Promise<ResultOf<K>> {
  return invoke(name, args[0] as Record<string, unknown> | undefined) as Promise<ResultOf<K>>;
}

/** `log_append` takes its lines as a raw body. */
export function appendLog(text: string): Promise<null> {
  return invokeRaw("log_append", text) as Promise<null>;
}
