// The agent's per-model performance counters (table `model_perf` of agent.db),
// read as stored for the command model_perf_list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/command_error.hpp"
#include "core/result.hpp"

namespace kestrun::stats::modelperf {

struct ModelPerfItem {
  std::string key;
  double samples = 0;
  double output_tokens = 0;
  double gen_ms = 0;
  double ttft_samples = 0;
  double ttft_ms = 0;
  std::int64_t updated_at = 0;
};

// The rows of `model_perf` in `agent_db` whose key is not NULL, in the order
// SQLite returns them. No file or no table gives an empty list; a value of
// the wrong storage class fails the whole read ("HTTP 500: …").
Result<std::vector<ModelPerfItem>, std::string> read_model_perf(
    const std::filesystem::path& agent_db);

// The reply text: a JSON array of the items, each {"key", "samples",
// "outputTokens", "genMs", "ttftSamples", "ttftMs", "updatedAt"} in this
// order (not sorted like the statistics replies), reals
// always with a decimal point or an exponent (3 is "3.0"), non-finite as null.
std::string model_perf_json_text(const std::vector<ModelPerfItem>& items);

// The command body: the items of the agent's own agent.db. Blocking.
CmdResult<std::vector<ModelPerfItem>> model_perf_list();

}  // namespace kestrun::stats::modelperf
