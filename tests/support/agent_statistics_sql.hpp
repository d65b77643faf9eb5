#pragma once
// The agent's statistics database as the agent lays it out: its tables and
// the aggregates its hourly and per-session rollups hold. Shared by the two
// programs that play the agent's side of it, the statistics fixture and the
// agent stand-in, so their databases cannot drift apart.

namespace kestrun::test_support {

// Every table and index the statistics read; safe to run on a database that
// already has them.
constexpr const char* kAgentStatisticsTables = R"(
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY, session_file, entry_id, timestamp INTEGER NOT NULL, provider, model,
  folder, agent_type, api, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens,
  total_tokens, premium_requests, cost_total, cost_input, cost_output, cost_cache_read,
  cost_cache_write, cost_no_cache_input, cost_unpriced, duration, ttft, stop_reason,
  error_message, service_tier);
CREATE INDEX IF NOT EXISTS messages_timestamp ON messages(timestamp);
CREATE INDEX IF NOT EXISTS messages_entry ON messages(session_file, entry_id);
CREATE TABLE IF NOT EXISTS tool_calls (
  id INTEGER PRIMARY KEY, session_file TEXT, entry_id TEXT, timestamp INTEGER NOT NULL,
  tool_name TEXT, model TEXT, provider TEXT, is_error INTEGER, args_chars INTEGER,
  result_chars INTEGER, calls_in_turn INTEGER);
CREATE INDEX IF NOT EXISTS tool_calls_timestamp ON tool_calls(timestamp);
CREATE INDEX IF NOT EXISTS tool_calls_session ON tool_calls(session_file, entry_id);
CREATE TABLE IF NOT EXISTS message_rollup (
  bucket INTEGER NOT NULL, model TEXT, provider TEXT, folder TEXT, agent_type TEXT,
  requests INTEGER, failed INTEGER, input_tokens INTEGER, output_tokens INTEGER,
  cache_read_tokens INTEGER, cache_write_tokens INTEGER, total_tokens INTEGER,
  premium_requests REAL, cost_total REAL, cost_input REAL, cost_output REAL,
  cost_cache_read REAL, cost_cache_write REAL, unpriced INTEGER, cached_prompt_cost REAL,
  no_cache_input_cost REAL, duration_sum REAL, duration_n INTEGER, ttft_sum REAL,
  ttft_n INTEGER, tps_sum REAL, tps_n INTEGER, first_ts INTEGER, last_ts INTEGER);
CREATE INDEX IF NOT EXISTS message_rollup_bucket ON message_rollup(bucket);
CREATE TABLE IF NOT EXISTS tool_rollup (
  bucket INTEGER NOT NULL, tool_name TEXT, model TEXT, provider TEXT, calls INTEGER,
  errors INTEGER, args_chars INTEGER, result_chars INTEGER, total_tokens_share REAL,
  output_tokens_share REAL, cost_share REAL, unpriced_share REAL, last_used INTEGER);
CREATE INDEX IF NOT EXISTS tool_rollup_bucket ON tool_rollup(bucket);
CREATE TABLE IF NOT EXISTS rollup_dirty (bucket INTEGER PRIMARY KEY);
CREATE TABLE IF NOT EXISTS session_rollup (
  session_file TEXT PRIMARY KEY, requests INTEGER, started_at INTEGER, ended_at INTEGER,
  total_tokens INTEGER, cost_total REAL, unpriced INTEGER, models TEXT, tool_calls INTEGER);
CREATE TABLE IF NOT EXISTS session_dirty (session_file TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS user_messages (
  id INTEGER PRIMARY KEY, timestamp INTEGER NOT NULL, model TEXT, provider TEXT, prose TEXT,
  prose_hash TEXT, yelling INTEGER, profanity INTEGER, anguish INTEGER, negation INTEGER,
  repetition INTEGER, blame INTEGER);
CREATE INDEX IF NOT EXISTS user_messages_timestamp ON user_messages(timestamp);
CREATE TABLE IF NOT EXISTS frustration_verdicts (
  prose_hash TEXT PRIMARY KEY, p_annoyed REAL, p_angry REAL, target TEXT);
)";

// The selected columns of one rollup row, in the rollup tables' order: over
// `messages` for message_rollup, over `tool_calls t LEFT JOIN messages m` for
// tool_rollup, over `messages m` for session_rollup.
constexpr const char* kMessageAggregates = R"(
  (timestamp / 3600000) * 3600000 AS bucket,
  model, provider, folder, agent_type,
  COUNT(*), SUM(CASE WHEN stop_reason = 'error' THEN 1 ELSE 0 END),
  SUM(input_tokens), SUM(output_tokens), SUM(cache_read_tokens), SUM(cache_write_tokens),
  SUM(total_tokens), TOTAL(premium_requests), TOTAL(cost_total), TOTAL(cost_input),
  TOTAL(cost_output), TOTAL(cost_cache_read), TOTAL(cost_cache_write),
  SUM(CASE WHEN total_tokens > 0 AND cost_total = 0 AND (provider = 'xai-oauth' OR cost_unpriced = 1) THEN 1 ELSE 0 END),
  TOTAL(CASE WHEN cost_no_cache_input > 0 THEN cost_input + cost_cache_read + cost_cache_write ELSE 0 END),
  TOTAL(cost_no_cache_input), TOTAL(duration), COUNT(duration), TOTAL(ttft), COUNT(ttft),
  TOTAL(CASE WHEN duration > 0 THEN output_tokens * 1000.0 / duration END),
  COUNT(CASE WHEN duration > 0 THEN 1 END), MIN(timestamp), MAX(timestamp)
)";

constexpr const char* kToolAggregates = R"(
  (t.timestamp / 3600000) * 3600000 AS bucket, t.tool_name, t.model, t.provider,
  COUNT(*), SUM(CASE WHEN t.is_error = 1 THEN 1 ELSE 0 END), SUM(t.args_chars),
  SUM(COALESCE(t.result_chars, 0)),
  TOTAL(COALESCE(m.total_tokens, 0) * 1.0 / t.calls_in_turn),
  TOTAL(COALESCE(m.output_tokens, 0) * 1.0 / t.calls_in_turn),
  TOTAL(COALESCE(m.cost_total, 0) / t.calls_in_turn),
  TOTAL(CASE WHEN m.total_tokens > 0 AND m.cost_total = 0 AND (m.provider = 'xai-oauth' OR m.cost_unpriced = 1) THEN 1 ELSE 0 END * 1.0 / t.calls_in_turn),
  MAX(t.timestamp)
)";

constexpr const char* kSessionAggregates = R"(
  m.session_file, COUNT(*), MIN(m.timestamp), MAX(m.timestamp + COALESCE(m.duration, 0)),
  SUM(m.total_tokens), TOTAL(m.cost_total),
  SUM(CASE WHEN m.total_tokens > 0 AND m.cost_total = 0 AND (m.provider = 'xai-oauth' OR m.cost_unpriced = 1) THEN 1 ELSE 0 END),
  GROUP_CONCAT(DISTINCT m.model),
  (SELECT COUNT(*) FROM tool_calls tc WHERE tc.session_file = m.session_file)
)";

}  // namespace kestrun::test_support
