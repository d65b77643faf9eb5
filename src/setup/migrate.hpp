// Moves the data of earlier versions to the current names, once, at start-up:
// ~/.brel-app becomes ~/.kestrun (a link stays at the old name), and the old
// application-data folder is copied into the new one. Nothing here is fatal,
// printed or logged: everything goes into the report, which the setup hook
// logs once the log exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kestrun::setup {

namespace fs = std::filesystem;

struct MigrationOutcome {
  enum class Kind { Migrated, Already, NothingToMigrate, Failed, Reverted };
  Kind kind = Kind::NothingToMigrate;
  std::string reason;  // for Failed and Reverted

  static MigrationOutcome migrated() { return {Kind::Migrated, {}}; }
  static MigrationOutcome already() { return {Kind::Already, {}}; }
  static MigrationOutcome nothing() { return {Kind::NothingToMigrate, {}}; }
  static MigrationOutcome failed(std::string r) { return {Kind::Failed, std::move(r)}; }
  static MigrationOutcome reverted(std::string r) { return {Kind::Reverted, std::move(r)}; }
  // "migrated", "already", "nothing_to_migrate", "failed", "reverted"
  std::string name() const;
  bool operator==(const MigrationOutcome&) const = default;
};

struct StateRewriteOutcome {
  enum class Kind { Rewritten, Unchanged, Absent, Invalid, Failed };
  Kind kind = Kind::Absent;
  std::uint64_t count = 0;  // for Rewritten
  std::string reason;       // for Invalid and Failed
  // "rewritten state_paths=N", "unchanged", "absent", "invalid", "failed"
  std::string name() const;
};

struct CopyStats {
  std::uint64_t copied = 0;
  std::uint64_t errors = 0;
  std::optional<std::string> first_error;
};

struct DataDirReport {
  fs::path base;
  MigrationOutcome outcome;
  std::uint64_t copied = 0;
  std::uint64_t errors = 0;
  std::optional<std::string> first_error;
  std::optional<StateRewriteOutcome> state;
};

struct MigrationReport {
  bool dev = false;
  std::optional<MigrationOutcome> app_dir;
  std::vector<DataDirReport> data_dirs;
};

// The migration itself (the caller has checked the skip rule).
MigrationReport migrate_legacy_data();
// Start-up entry: a report with only `dev` true when KESTRUN_CONFIG_DIR,
// KESTRUN_STATE_DIR or KESTRUN_AGENT_DIR is set and not empty, else the
// migration.
MigrationReport migrate_legacy_data_at_start();

// The text after "migrate " in the info record: "dev=true", or
// "app_dir=… data_dir=… data=… copied=… errors=…[ state=…]".
std::string migration_summary(const MigrationReport& report);
// Each text after "migrate.problem " in its own warn record, in order.
std::vector<std::string> migration_problems(const MigrationReport& report);

// Copies the tree below `source` into the existing `destination`: folders,
// regular files (content and mode) and symbolic links (target text kept);
// cache folders skipped, other kinds ignored. Failures are counted.
void copy_tree(const fs::path& source, const fs::path& destination, CopyStats& stats);
// Removes whatever is at `path` without ever following a symbolic link, at
// the top or anywhere below. A missing path is success.
Result<void, std::error_code> remove_path(const fs::path& path);
// Rewrites every string value (never a key) equal to `old_prefix` or starting
// with it followed by '/' or '\'. Returns how many strings changed.
std::uint64_t rewrite_path_prefix(nlohmann::json& value, const std::string& old_prefix,
                                  const std::string& new_prefix);

namespace detail {
// The home dot-directory step, with the link creation replaceable by tests.
using MakeLink = std::function<std::error_code(const fs::path& target, const fs::path& link)>;
MigrationOutcome migrate_home_dir(const fs::path& home, const MakeLink& make_link);
}  // namespace detail

}  // namespace kestrun::setup
