// The statistics API: the commands stats_start and stats_get, the request
// router with its route table, query-string helpers and error texts, and the
// request detail. Each request builds its own paths, time range and
// connection and drops them at its end; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "src/stats/db.hpp"
#include "src/stats/request_url.hpp"

namespace kestrun::stats {

namespace fs = std::filesystem;

// Where the agent keeps what the statistics read; built anew per request.
struct StatsPaths {
  fs::path stats_db;      // <config_dir>/stats.db
  fs::path sessions_dir;  // <agent_dir>/sessions
  fs::path agent_db;      // <agent_dir>/agent.db
};
StatsPaths stats_paths();

// --- JSON Lines -------------------------------------------------------------

// Deeper JSON than this in a session line counts as unparseable, so echoing a
// hostile line back can never exhaust the stack.
inline constexpr int kMaxJsonDepth = 128;

// Whether the brackets outside strings of a JSON text nest at most
// `max_depth` levels; checked before handing outside text to a parser that
// has no depth limit of its own.
bool depth_within(std::string_view text, int max_depth);

struct JsonlCursor {
  std::string_view rest;
  bool finished = false;
};
// The next line that holds exactly one JSON object; other lines are skipped.
std::optional<nlohmann::json> next_jsonl_object(JsonlCursor& cursor);
std::vector<nlohmann::json> parse_jsonl_objects(std::string_view bytes);

// --- Error texts ------------------------------------------------------------

// "HTTP <status>: {"error":<message>}"
std::string http_error(std::uint16_t status, std::string_view message);
// "HTTP 404: Not Found"
std::string not_found_text();
// "HTTP 500: <SQLite's message>"
std::string db_error_text(const DbError& error);

// --- Query parameters and the time range --------------------------------------

// Leading Unicode white space, one optional sign, the longest digit run (the
// rest ignored); none without digits or beyond the signed 64-bit range.
std::optional<std::int64_t> parse_int_param(std::string_view text);
// `limit`: absent, empty or not a number gives 100; zero and negatives pass.
std::int64_t limit_param(const RequestUrl& url);
// The default `limit` of "/api/sessions".
std::string default_sessions_limit();
// The `limit` of "/api/sessions", read as a real: floor of a finite positive
// value (saturating), else 100.
std::uint64_t sessions_limit_param(const RequestUrl& url);

struct TimeRange {
  std::optional<std::int64_t> since;  // ms since the epoch; none: no lower bound
  std::int64_t bucket_ms = 3'600'000;
  bool operator==(const TimeRange&) const = default;
};
// From the `range` value (trimmed, lower-cased): "1h", "7d", "30d", "90d",
// "all"; anything else (absent included) the last 24 hours by hour.
TimeRange time_range_from(const std::optional<std::string>& range, std::int64_t now_ms);
// Real-time clock in ms since the epoch (0 before it).
std::int64_t now_ms();

// --- Router ---------------------------------------------------------------

// A handler's result: the reply value, or a finished statistics error text.
using RouteResult = Result<nlohmann::json, std::string>;

// What one request hands its handler.
struct RouteRequest {
  const RequestUrl& url;
  const TimeRange& range;
  const StatsPaths& paths;
  // The statistics connection: set for DbUse::required, set or null for
  // DbUse::optional, null for DbUse::none.
  sqlite3* db = nullptr;
};

enum class DbUse { none, required, optional };

struct Route {
  std::string_view path;
  DbUse db;
  RouteResult (*handler)(const RouteRequest&);
  // Checks the parameters before any connection is opened; an error text fails
  // the request.
  std::optional<std::string> (*check)(const RouteRequest&) = nullptr;
  // Matches every path that begins with `path` (only the request detail).
  bool prefix = false;
};

// The route table, in matching order.
std::span<const Route> stats_routes();
// The route for a normalised path, or null (byte-exact, case-sensitive).
const Route* find_route(std::string_view path);

// Parameter checks for Route::check: `file` non-empty (400 "file required"),
// and `file` and `id` non-empty (400 "file and id required").
std::optional<std::string> require_file(const RouteRequest& request);
std::optional<std::string> require_file_and_id(const RouteRequest& request);

// A subsystem-7 handler's result as a route result ("HTTP 500: " on error).
RouteResult from_db(DbResult<nlohmann::json> result);

// Parses `path`, derives the time range and paths, runs the matched handler.
RouteResult stats_route(std::string_view path);

// "/api/request/<id>": the request record with its session entry and output.
RouteResult request_detail(std::string_view request_path, const StatsPaths& paths);

// --- Commands -------------------------------------------------------------

// {"port": 0} once stats.db exists as a regular file.
CmdResult<nlohmann::json> stats_start();

// The compact JSON reply text for `path` (which must begin with "/api/"), or
// the statistics error text. Blocking: the dispatcher runs it on the blocking pool.
CmdResult<std::string> stats_get(const std::string& path);

}  // namespace kestrun::stats
