// The tool-call approvals that the agent remembers, in its own SQLite
// database <agent_dir>/approval-cache.db: listed for the settings page and
// forgotten one by one or all at once. The file belongs to the agent: it is
// never created here, and each call opens its own connection and closes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"

namespace kestrun::agent::approvals {

namespace fs = std::filesystem;

inline constexpr int kBusyTimeoutMs = 5000;

struct ApprovalGrant {
  std::string key;  // tier, NUL, subject
  std::string tool;
  std::string tier;     // before the first NUL; "" without one
  std::string subject;  // after the first NUL; the whole key without one
  std::string approved_at;

  nlohmann::ordered_json to_json() const;  // {key, tool, tier, subject, approvedAt}
};

// <agent_dir>/approval-cache.db.
fs::path approval_db_path();

// The grants of the database at `db`, newest first; [] without the file or
// its table.
CmdResult<std::vector<ApprovalGrant>> list_grants(const fs::path& db);

// Deletes the grant `key`, or all grants without one; nothing to do without
// the file or its table.
CmdResult<void> delete_grants(const fs::path& db, const std::optional<std::string>& key);

// Command approval_grants_list(): array of ApprovalGrant.
CmdResult<nlohmann::ordered_json> approval_grants_list();
// Command approval_grants_remove(key): null.
CmdResult<void> approval_grants_remove(const std::string& key);
// Command approval_grants_clear(): null.
CmdResult<void> approval_grants_clear();

}  // namespace kestrun::agent::approvals
