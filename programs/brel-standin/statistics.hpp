// The statistics the agent keeps about its own work, in stats.db of its
// configuration folder: one row per model request and per tool call, the
// prompts typed, and the hourly and per-session rollups the application's
// statistics views read.
#pragma once

#include <filesystem>
#include <string>

#include "responses.hpp"

namespace standin {

// Folds the requests the stand-in played (its own provider's assistant
// messages, with their tool calls and the prompts of the same sessions) from
// the session files under `sessions_dir` into `stats_db`, creating the
// database when there is none. Entries already folded are skipped, so a
// second call with nothing new gives 0. Sessions of other agents in the
// folder are left to the database that already holds them. The result is the
// number of entries newly recorded.
Result<long long, std::string> fold_sessions(const std::filesystem::path& stats_db,
                                             const std::filesystem::path& sessions_dir);

}  // namespace standin
