// The agent RPC messages the interface uses: requests with their parameters
// and the reply keys it reads, and the frames it receives. The agent defines
// the messages; anything beyond the keys listed here passes through untouched.

export type ThinkingLevel = "off" | "minimal" | "low" | "medium" | "high" | "xhigh" | "max";

export interface ModelRef {
  provider: string;
  id: string;
  [key: string]: unknown;
}

export interface ImagePayload {
  type: "image";
  mimeType: string;
  data: string;
}

export type ContentPart =
  | { type: "text"; text: string }
  | { type: "thinking"; thinking: string }
  | { type: "image"; mimeType?: string; data: string }
  | { type: "toolCall"; id: string; name: string; arguments?: unknown; intent?: string };

/** An agent message, as frames and replies carry it. */
export interface AgentMessage {
  role: "user" | "assistant" | "toolResult" | "custom" | string;
  content?: string | ContentPart[] | unknown;
  timestamp?: number | null;
  model?: string;
  stopReason?: string;
  errorMessage?: string;
  errorStatus?: number;
  usage?: { output?: number; [key: string]: unknown };
  toolCallId?: string;
  toolName?: string;
  details?: unknown;
  isError?: boolean;
  customType?: string;
  display?: boolean;
  parentIrc?: unknown;
  [key: string]: unknown;
}

/** Any JSON object with a string `type`. */
export interface Frame {
  type: string;
  [key: string]: unknown;
}

type Images = { images?: ImagePayload[] };
type None = Record<string, never>;

/** Requests to a conversation engine: parameters and the reply the interface reads. */
export interface ConversationRequests {
  negotiate_protocol: { params: { protocolVersion: 2 }; reply: unknown };
  set_subagent_subscription: { params: { level: "events" }; reply: unknown };
  set_event_filter: { params: { events: null; messageUpdates: "delta" }; reply: unknown };
  set_ask_dialog: { params: { enabled: true }; reply: unknown };
  get_session_lease: { params: { sessionFiles: string[] }; reply: { held: string[]; unknown?: string[] } };
  switch_session: { params: { sessionPath: string }; reply: { cancelled?: boolean } };
  mcp_connect: { params: None; reply: unknown };
  jobs_list: { params: None; reply: { jobs: Record<string, unknown>[] } };
  get_state: {
    params: None;
    reply: { model?: ModelRef; thinkingLevel?: ThinkingLevel; sessionFile?: string; sessionName?: string; isStreaming?: boolean };
  };
  get_messages: { params: None; reply: { messages: AgentMessage[] } | AgentMessage[] };
  get_session_stats: { params: None; reply: { sessionFile?: string; [key: string]: unknown } };
  get_subagents: { params: None; reply: { subagents: Record<string, unknown>[] | Record<string, Record<string, unknown>> } };
  prompt: { params: { message: string; streamingBehavior?: "steer" } & Images; reply: unknown };
  steer: { params: { message: string } & Images; reply: unknown };
  follow_up: { params: { message: string } & Images; reply: unknown };
  promote_queued_message: { params: { message: string }; reply: unknown };
  remove_queued_message: { params: { message: string; queue: "steering" }; reply: { removed?: boolean; images?: ImagePayload[] } };
  abort_and_prompt: { params: { message: string } & Images; reply: unknown };
  abort: { params: None; reply: unknown };
  abort_retry: { params: None; reply: unknown };
  get_branch_messages: { params: None; reply: { messages: (AgentMessage & { entryId: string })[] } };
  branch: { params: { entryId: string }; reply: { cancelled?: boolean } };
  get_available_models: { params: None; reply: { models: ModelRef[] } };
  set_model: { params: { provider: string; modelId: string }; reply: ModelRef };
  get_available_thinking_levels: { params: None; reply: { levels: ThinkingLevel[] } };
  set_thinking_level: { params: { level: ThinkingLevel }; reply: unknown };
  get_subagent_messages: {
    params: { subagentId: string; fromByte: number };
    reply: { reset?: boolean; nextByte: number; messages?: AgentMessage[]; entries?: unknown[] };
  };
  steer_subagent: { params: { subagentId: string; message: string }; reply: unknown };
  resume_subagent: { params: { subagentId: string; message: string }; reply: unknown };
  cancel_subagent: { params: { subagentId: string }; reply: unknown };
  btw: { params: { question: string; recordId?: string }; reply: { record: Record<string, unknown> } };
  btw_cancel: { params: None; reply: unknown };
  get_btw_history: { params: None; reply: { records: Record<string, unknown>[] } };
  job_output: {
    params: { jobId: string; fromByte: number; maxBytes: 262144 };
    reply: { reset?: boolean; chunk: string; nextByte: number; totalBytes: number };
  };
  job_stdin: { params: { jobId: string; data: string }; reply: unknown };
  job_resize: { params: { jobId: string; cols: number; rows: number }; reply: unknown };
  job_kill: { params: { jobId: string }; reply: { killed?: boolean } };
  get_available_commands: {
    params: None;
    reply: { commands: { name: string; aliases?: string[]; description?: string; source?: string }[] };
  };
  skills_list: { params: None; reply: { skills: { name: string; [key: string]: unknown }[] } };
  mcp_status: { params: None; reply: unknown };
  mcp_reconnect: { params: { name: string }; reply: unknown };
  mcp_toggle: { params: { name: string; enabled: boolean }; reply: unknown };
  auth_refresh: { params: { providerId: string }; reply: unknown };
  config_set: { params: { key: string; value: unknown }; reply: { value: unknown } };
}

export type SpeechKind = "stt" | "tts";

/** Requests to the "control" engine. */
export interface ControlRequests {
  config_list: { params: None; reply: { settings: Record<string, { value?: unknown; default?: unknown; [key: string]: unknown }> } };
  config_set: { params: { key: string; value: unknown }; reply: { value: unknown } };
  config_reset: { params: { key: string }; reply: { value: unknown } };
  get_available_models: { params: None; reply: { models: ModelRef[] } };
  get_session_lease: { params: { sessionFiles: string[] }; reply: { held: string[]; unknown?: string[] } };
  dictation_start: { params: { captureId: string }; reply: unknown };
  dictation_stop: { params: None; reply: unknown };
  speech_models: { params: None; reply: { stt: unknown[]; tts: unknown[]; selected: unknown } };
  speech_select: { params: { kind: SpeechKind; modelId: string; voice?: string }; reply: unknown };
  speech_download: { params: { kind: SpeechKind; modelId: string }; reply: unknown };
  speech_cancel: { params: { kind: SpeechKind; modelId: string }; reply: unknown };
  speech_remove: { params: { kind: SpeechKind; modelId: string }; reply: unknown };
  tts_preview: { params: { modelId: string; voice?: string; lang?: string }; reply: unknown };
  auth_catalog: { params: None; reply: unknown };
  auth_check: { params: { providerId?: string }; reply: { providers: unknown; checkedAt: unknown } };
  auth_login_start: { params: { loginId: string }; reply: { flowId: string } };
  auth_flow_input: { params: { flowId: string; promptId: string; value: string }; reply: unknown };
  auth_flow_cancel: { params: { flowId: string }; reply: unknown };
  auth_set_api_key: { params: { providerId: string; key: string }; reply: { status: unknown } };
  auth_logout: { params: { providerId: string }; reply: { status: unknown } };
  auth_custom_save: { params: { providerId: string; [field: string]: unknown }; reply: { id: string; status: unknown } };
  auth_custom_remove: { params: { providerId: string }; reply: unknown };
  auth_custom_test: { params: { providerId: string; [field: string]: unknown }; reply: unknown };
  import_preview: { params: { root: string }; reply: unknown };
  import_apply: { params: { root: string; [choice: string]: unknown }; reply: { done: unknown; failed: unknown } };
  stats_sync: { params: None; reply: { processed: number } };
  get_available_commands: ConversationRequests["get_available_commands"];
  skills_list: { params: None; reply: { skills: { name: string; [key: string]: unknown }[] } };
}

export type RequestCatalogue = ConversationRequests & ControlRequests;
export type RequestType = keyof RequestCatalogue;
export type ParamsOf<K extends RequestType> = RequestCatalogue[K]["params"];
export type ReplyOf<K extends RequestType> = RequestCatalogue[K]["reply"];

/** Requests every new pool engine receives after its start, in this order (failures ignored). */
export const ENGINE_SETUP_REQUESTS = [
  ["set_subagent_subscription", { level: "events" }],
  ["set_event_filter", { events: null, messageUpdates: "delta" }],
  ["set_ask_dialog", { enabled: true }],
] as const;

export const READY = "ready";
export const RESPONSE = "response";

/** Frame types of a conversation engine that the interface acts on. */
export const CONVERSATION_FRAME_TYPES = [
  "agent_start",
  "agent_end",
  "session_settled",
  "prompt_result",
  "message_start",
  "message_end",
  "message_update",
  "tool_execution_start",
  "tool_execution_update",
  "tool_stream_update",
  "tool_execution_end",
  "extension_ui_request",
  "notice",
  "queue_update",
  "model_changed",
  "thinking_level_changed",
  "subagent_lifecycle",
  "subagent_progress",
  "subagent_event",
  "auto_compaction_start",
  "manual_compaction_start",
  "auto_compaction_end",
  "manual_compaction_end",
  "extension_error",
  "rpc_frame_error",
  "token_rate",
  "auto_retry_start",
  "auto_retry_end",
  "btw_delta",
  "btw_record",
  "command_output",
  "job_update",
  "job_activity",
  "mcp_status",
] as const;

/** Frame types of the "control" engine. */
export const CONTROL_FRAME_TYPES = ["dictation_state", "dictation_transcript", "dictation_end", "speech_progress", "models_updated", "auth_flow"] as const;

export type AssistantMessageEvent =
  | { type: "start"; message?: AgentMessage }
  | { type: "text_delta" | "thinking_delta"; delta?: string; contentIndex?: number }
  | { type: "toolcall_start"; block?: ContentPart; contentIndex?: number }
  | { type: "toolcall_delta"; delta?: string; contentIndex?: number }
  | { type: "toolcall_end"; toolCall?: { id?: string; arguments?: unknown }; contentIndex?: number };

/** Dialog request methods that become pending questions. */
export const QUESTION_METHODS = ["select", "confirm", "input", "editor", "ask"] as const;
export type QuestionMethod = (typeof QUESTION_METHODS)[number];

export interface ExtensionUiRequest extends Frame {
  type: "extension_ui_request";
  id: string;
  method: string;
  title?: string;
  message?: string;
  options?: unknown[];
  questions?: unknown[];
  timeout?: number;
  secret?: boolean;
  selectionMarker?: "radio" | "checkbox";
  markableCount?: number;
  checkedIndices?: number[];
  initialIndex?: number;
  optionDetails?: { description?: string }[];
  targetId?: string;
  notifyType?: string;
  statusKey?: string;
  statusText?: string;
  launchUrl?: string;
  url?: string;
  instructions?: string;
}
