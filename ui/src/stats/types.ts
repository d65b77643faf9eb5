// Shapes of the statistics replies as the views read them. Numbers the agent
// may not have recorded come as null.

export type Num = number | null;

export interface Totals {
  totalRequests: number;
  successfulRequests: number;
  failedRequests: number;
  errorRate: number;
  totalInputTokens: number;
  totalOutputTokens: number;
  totalCacheReadTokens: number;
  totalCacheWriteTokens: number;
  cacheRate: number;
  cacheSavings: number;
  totalCost: number;
  unpricedRequests: number;
  totalPremiumRequests: number;
  avgDuration: Num;
  avgTtft: Num;
  avgTokensPerSecond: Num;
  firstTimestamp: number;
  lastTimestamp: number;
}

export interface Overview {
  overall: Partial<Totals>;
  byAgentType: {
    agentType: string;
    totalRequests: Num;
    totalInputTokens: number;
    totalOutputTokens: number;
    totalCacheReadTokens: number;
    totalCacheWriteTokens: number;
    totalCost: number;
  }[];
  timeSeries: { timestamp: number; requests: Num; errors: Num; tokens: Num; cost: Num }[];
}

export interface CostEntry {
  timestamp: number;
  model: string | null;
  provider: string | null;
  cost: number;
  unpricedRequests: Num;
  costInput: number;
  costOutput: number;
  costCacheRead: number;
  costCacheWrite: number;
  requests: Num;
}
export interface Costs {
  costSeries: CostEntry[];
}

export type FolderEntry = Totals & { folder: string | null };

export interface ToolRow {
  tool: string | null;
  calls: Num;
  errors: Num;
  argsChars: number;
  resultChars: number;
  totalTokensShare: number;
  outputTokensShare: number;
  costShare: number;
  unpricedRequestsShare: number;
  lastUsed: Num;
}
export interface Tools {
  byTool: ToolRow[];
  byToolModel: (ToolRow & { model: string; provider: string })[];
  series: { timestamp: number; tool: string | null; calls: Num; errors: Num }[];
}

export interface ProviderRow {
  provider: string | null;
  totalRequests: Num;
  failedRequests: Num;
  models: Num;
  totalInputTokens: Num;
  totalOutputTokens: Num;
  totalCacheReadTokens: Num;
  totalCacheWriteTokens: Num;
  totalTokens: Num;
  totalCost: number;
  unpricedRequests: Num;
  totalPremiumRequests: number;
  avgTokensPerSecond: Num;
}
export interface Providers {
  providers: ProviderRow[];
  hourly: { provider: string | null; hour: number; totalTokens: Num; outputTokens: Num; requests: Num }[];
  series: { timestamp: number; provider: string | null; totalTokens: Num; cost: number; unpricedRequests: Num; requests: Num }[];
}

export interface WindowInsight {
  accounts: number;
  cycles: number;
  estTokensPerWindow: Num;
  exhaustedEvents: number;
  fractionConsumed: Num;
  idealAccounts: Num;
  peakConcurrentFraction: Num;
  provider: string;
  windowKey: string;
  windowLabel: string;
}
export interface UsageSeriesItem {
  accountKey: string;
  accountLabel: string;
  points: { exhausted: boolean; timestamp: Num; usedFraction: Num }[];
  provider: string;
  windowKey: string;
  windowLabel: string;
}
export interface ProviderWindows {
  usageSeries: UsageSeriesItem[];
  windowInsights: WindowInsight[];
}

export type ModelRow = Totals & { model: string | null; provider: string | null };
export interface ModelDashboard {
  byModel: ModelRow[];
  modelSeries: { timestamp: number; model: string | null; provider: string | null; requests: Num }[];
  modelPerformanceSeries: {
    timestamp: number;
    model: string | null;
    provider: string | null;
    requests: Num;
    avgTtft: Num;
    avgTokensPerSecond: Num;
  }[];
}

export interface SpeedSample {
  at: number;
  provider: string | null;
  model: string | null;
  output: Num;
  genMs: Num;
  ctxTokens: Num;
}

export interface RequestRecord {
  id: number;
  sessionFile: string | null;
  entryId: string | null;
  folder: string | null;
  model: string | null;
  provider: string | null;
  api: string | null;
  timestamp: Num;
  duration: Num;
  ttft: Num;
  stopReason: string | null;
  errorMessage: string | null;
  agentType: string;
  serviceTier: string | null;
  costUnpriced: boolean;
  usage: {
    input: Num;
    output: Num;
    cacheRead: Num;
    cacheWrite: Num;
    totalTokens: Num;
    premiumRequests: number;
    cost: { input: Num; output: Num; cacheRead: Num; cacheWrite: Num; total: Num };
  };
}
export type RequestDetail = RequestRecord & { messages: Record<string, unknown>[]; output: unknown };

export interface SessionItem {
  file: string;
  folder: string;
  title: string | null;
  startedAt: Num;
  endedAt: Num;
  requests: Num;
  toolCalls: Num;
  subagents: Num;
  totalTokens: Num;
  costTotal: Num;
  unpricedRequests: Num;
  models: string[];
}

export interface TraceSpan {
  id: string;
  kind: string;
  label: string;
  start: Num;
  end: Num;
  childTrackId?: string;
  cost?: Num;
  detail?: string;
  entryId?: string;
  isError?: true;
  model?: string;
  tokens?: Num;
  toolCallId?: string;
  ttft?: Num;
  unterminated?: true;
}
export interface TraceMarker {
  kind: string;
  label: string;
  time: Num;
}
export interface TraceTrack {
  agent: string | null;
  file: string;
  id: string;
  label: string;
  markers: TraceMarker[];
  model: string | null;
  parentId: string | null;
  spans: TraceSpan[];
}
export interface ToolStat {
  calls: number;
  errors: number;
  maxMs: Num;
  tool: string;
  totalMs: Num;
}
export interface TraceSummary {
  costTotal: Num;
  idleMs: Num;
  modelMs: Num;
  requests: Num;
  subagents: number;
  toolCalls: Num;
  toolMs: Num;
  toolStats: ToolStat[];
  totalTokens: Num;
  turns: number;
  unpricedRequests: Num;
  wallMs: Num;
}
export interface Trace {
  cwd: string | null;
  endedAt: Num;
  etag: string;
  file: string;
  mtimeMs: Num;
  startedAt: Num;
  summary: TraceSummary;
  title: string | null;
  tracks: TraceTrack[];
}

export interface GainTotals {
  hits: number;
  originalBytes: number;
  outputBytes: number;
  reductionPercent: Num;
  savedBytes: number;
  savedTokens: number;
}
export interface Gain {
  bySource: Record<string, GainTotals>;
  overall: GainTotals;
  project: string | null;
  projects: string[];
  timeSeries: { date: string; total: number; [source: string]: number | string }[];
}

export interface FrustrationCounts {
  messages: number;
  judged: number;
  annoyed: number;
  atAssistant: number;
  angry: number;
}
export interface Frustration {
  byModel: (FrustrationCounts & { key: string; label: string; firstSeen: Num; models: string[] })[];
  judgeAvailable: boolean;
  overall: FrustrationCounts;
}
