/*
 * Turns an "/api/…" path into a reply for the statistics pages. stats_get checks the path and
 * hands it to stats_route, which parses the query, picks the first matching row of kRoutes, runs
 * that row's parameter check, opens the database as the row demands and calls its handler.
 * Failures travel back as text beginning with "HTTP" and a status, which stats_get wraps in a
 * command error. The parsers for JSON Lines, limits and time ranges sit alongside, as does
 * request_detail, which joins a stored message row with its entry in the session file.
 */
#include "src/stats/stats.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "core/files/dirs.hpp"
#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"
#include "src/stats/dashboards.hpp"
#include "src/stats/files.hpp"
#include "src/stats/frustration.hpp"
#include "src/stats/gain.hpp"
#include "src/stats/provider_windows.hpp"
#include "src/stats/query.hpp"
#include "src/stats/reply_json.hpp"
#include "src/stats/session_list.hpp"
#include "src/stats/trace.hpp"

namespace kestrun::stats {

StatsPaths stats_paths() {
  // The statistics database lives under the configuration folder, while the sessions and agent.db
  // live under the agent folder.
  fs::path agent = agent_dir();
  return StatsPaths{config_dir() / "stats.db", agent / "sessions", agent / "agent.db"};
}

// --- JSON Lines -------------------------------------------------------------

bool depth_within(std::string_view text, int max_depth) {
  // Counts open brackets without parsing. Those inside strings are ignored, so [{"a":"[["}] has
  // depth 2. Unbalanced closing brackets are not rejected here; that is left to the parser.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and expose its brackets to the count.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

std::optional<nlohmann::json> next_jsonl_object(JsonlCursor& cursor) {
  // The cursor moves past a line before the line is judged, so a skipped line cannot be met again.
  // Blank, malformed and non-object lines are passed over without an error.
  while (!cursor.finished) {
    std::string_view line;
    size_t nl = cursor.rest.find('\n');
    // The last line may lack a newline and is still parsed. Text that ends in a newline produces
    // one final empty line, which is skipped.
    if (nl == std::string_view::npos) {
      line = cursor.rest;
      cursor.rest = {};
      cursor.finished = true;
    } else {
      line = cursor.rest.substr(0, nl);
      cursor.rest.remove_prefix(nl + 1);
    }
    // Trailing blanks are removed first, so lines ending in CR LF work and lines of blanks count
    // as empty.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n' ||
                             line.back() == '\f' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    // A byte-order mark is not JSON (the parser would skip it silently).
    if (line.empty() || line.starts_with("\xEF\xBB\xBF") || !depth_within(line, kMaxJsonDepth)) {
      continue;
    }
    auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (value.is_object()) return value;
  }
  return std::nullopt;
}

// Holds the parsed objects in memory together; next_jsonl_object hands them out one at a time.
std::vector<nlohmann::json> parse_jsonl_objects(std::string_view bytes) {
  std::vector<nlohmann::json> out;
  JsonlCursor cursor{bytes};
  while (auto obj = next_jsonl_object(cursor)) out.push_back(std::move(*obj));
  return out;
}

// --- Error texts ------------------------------------------------------------

std::string http_error(std::uint16_t status, std::string_view message) {
  return "HTTP " + std::to_string(status) + ": " +
         reply_text(nlohmann::json{{"error", utf8_lossy(message)}});
}

// The text after the status is plain, unlike the JSON object that http_error builds.
std::string not_found_text() {
  return "HTTP 404: Not Found";
}

std::string db_error_text(const DbError& error) {
  return "HTTP 500: " + error.message;
}

// --- Query parameters and the time range --------------------------------------

std::optional<std::int64_t> parse_int_param(std::string_view text) {
  text = trim_unicode_space_start(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Parsing stops at the first non-digit and ignores the rest: " -25abc" gives -25, while "abc"
  // and "-" give none.
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + n, value);
  // A number too large for 64 bits is refused rather than clamped, and callers then treat it like
  // text without a number.
  if (ec != std::errc() || ptr != text.data() + n) return std::nullopt;
  return negative ? -value : value;
}

std::int64_t limit_param(const RequestUrl& url) {
  auto text = query_param(url, "limit");
  if (!text || text->empty()) return 100;
  // Text without a usable number falls back to 100. Zero and negative numbers are passed on
  // unchanged.
  return parse_int_param(*text).value_or(100);
}

std::string default_sessions_limit() {
  return "100";
}

std::uint64_t sessions_limit_param(const RequestUrl& url) {
  std::string text = query_param(url, "limit").value_or(default_sessions_limit());
  std::string_view t = trim_unicode_space(text);
  double x = std::numeric_limits<double>::quiet_NaN();
  // from_chars does not accept a leading plus, so it is removed here. A second sign, as in "+-5",
  // empties the text and leads to the default.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t = {};
  }
  if (!t.empty()) {
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
    // The whole text must be a number, unlike in parse_int_param: "25abc" gives the default of
    // 100, while "1e3" gives 1000.
    if (ec != std::errc() || ptr != t.data() + t.size()) {
      x = std::numeric_limits<double>::quiet_NaN();
    }
  }
  // This also catches "inf" and "nan", which from_chars accepts as numbers.
  if (!std::isfinite(x) || x <= 0) return 100;
  // Fractions round down after the positive test, so 2.9 gives 2 and 0.5 gives 0, for which
  // stats_sessions returns an empty list.
  double f = std::floor(x);
  // The constant rounds to 2^64 as a double. Converting a value that large to a 64-bit integer is
  // undefined, so it is clamped first.
  if (f >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(f);
}

TimeRange time_range_from(const std::optional<std::string>& range, std::int64_t now) {
  // The last 24 hours in steps of one hour serve both as the default and as the answer to an
  // unknown range name.
  const TimeRange day{now - 86'400'000, 3'600'000};
  if (!range) return day;
  std::string key = to_lower_full(trim_unicode_space(*range));
  // Each pair is a start and a width in milliseconds: one hour back in five-minute steps, the
  // longer ranges in steps of a day. "all" has no start, so nothing is cut off.
  if (key == "1h") return {now - 3'600'000, 300'000};
  if (key == "7d") return {now - 604'800'000, 86'400'000};
  if (key == "30d") return {now - 2'592'000'000, 86'400'000};
  if (key == "90d") return {now - 7'776'000'000, 86'400'000};
  if (key == "all") return {std::nullopt, 86'400'000};
  return day;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 counts as 0.
  return ms < 0 ? 0 : ms;
}

// --- Router ---------------------------------------------------------------

RouteResult from_db(DbResult<nlohmann::json> result) {
  if (!result) return fail(db_error_text(result.error()));
  return std::move(result).value();
}

// A check returns the error text, or none when the request may go on.
std::optional<std::string> require_file(const RouteRequest& r) {
  auto file = query_param(r.url, "file");
  if (!file || file->empty()) return http_error(400, "file required");
  return std::nullopt;
}

std::optional<std::string> require_file_and_id(const RouteRequest& r) {
  auto file = query_param(r.url, "file");
  auto id = query_param(r.url, "id");
  if (!file || file->empty() || !id || id->empty()) {
    return http_error(400, "file and id required");
  }
  return std::nullopt;
}

namespace {

// Matched in order: exact byte comparison, except the "/api/request/" prefix
// row, which stays last. A new route is one row here.
constexpr std::array kRoutes = {
    Route{"/api/stats/costs", DbUse::required,
          [](const RouteRequest& r) { return from_db(stats_costs(r.db, r.range.since)); }},
    Route{"/api/stats/tools", DbUse::required,
          [](const RouteRequest& r) { return from_db(stats_tools(r.db, r.range)); }},
    Route{"/api/stats/speed", DbUse::required,
          [](const RouteRequest& r) { return from_db(stats_speed(r.db, r.range.since)); }},
    Route{"/api/stats/folders", DbUse::required,
          [](const RouteRequest& r) { return from_db(stats_folders(r.db, r.range.since)); }},
    Route{"/api/stats/overview", DbUse::required,
          [](const RouteRequest& r) { return from_db(stats_overview(r.db, r.range)); }},
    Route{"/api/stats/providers", DbUse::required,
          [](const RouteRequest& r) { return from_db(stats_providers(r.db, r.range)); }},
    Route{"/api/stats/model-dashboard", DbUse::required,
          [](const RouteRequest& r) { return from_db(stats_model_dashboard(r.db, r.range)); }},
    Route{"/api/sessions", DbUse::required,
          [](const RouteRequest& r) {
            // Unlike the database-only handlers, this one already returns its errors as finished
            // text, so it is not wrapped in from_db.
            return stats_sessions(r.db, r.paths.sessions_dir, sessions_limit_param(r.url),
                                  query_param(r.url, "q"));
          }},
    Route{"/api/session/trace", DbUse::optional,
          [](const RouteRequest& r) {
            return session_trace(r.db, r.paths.sessions_dir,
                                 query_param(r.url, "file").value_or(""));
          },
          require_file},
    Route{"/api/stats/gain", DbUse::required,
          [](const RouteRequest& r) {
            return stats_gain(r.db, r.paths.stats_db, r.range.since, query_param(r.url, "project"));
          }},
    Route{"/api/stats/frustration", DbUse::required,
          [](const RouteRequest& r) { return from_db(stats_frustration(r.db, r.range.since)); }},
    Route{"/api/stats/provider-windows", DbUse::required,
          [](const RouteRequest& r) {
            return from_db(provider_windows_reply(
                r.db, r.range.since, query_param(r.url, "provider"), r.paths.agent_db));
          }},
    Route{"/api/stats/errors", DbUse::required,
          [](const RouteRequest& r) {
            return from_db(stats_errors(r.db, r.range.since, limit_param(r.url)));
          }},
    Route{"/api/stats/recent", DbUse::required,
          [](const RouteRequest& r) {
            return from_db(stats_recent(r.db, kRecentRequestsSql, limit_param(r.url)));
          }},
    Route{"/api/session/entry", DbUse::none,
          [](const RouteRequest& r) {
            return session_entry(r.paths.sessions_dir, query_param(r.url, "file").value_or(""),
                                 query_param(r.url, "id").value_or(""));
          },
          require_file_and_id},
    Route{"/api/request/", DbUse::none,
          [](const RouteRequest& r) { return request_detail(r.url.path, r.paths); }, nullptr,
          /*prefix=*/true},
};

}  // namespace

std::span<const Route> stats_routes() {
  return kRoutes;
}

const Route* find_route(std::string_view path) {
  for (const Route& route : kRoutes) {
    // The first match wins, so a prefix row placed early would hide exact rows after it. The
    // pointer refers to the static table and stays valid.
    if (route.prefix ? path.starts_with(route.path) : path == route.path) return &route;
  }
  return nullptr;
}

RouteResult stats_route(std::string_view path) {
  const RequestUrl url = parse_request_url(path);
  const TimeRange range = time_range_from(query_param(url, "range"), now_ms());
  const StatsPaths paths = stats_paths();
  const Route* route = find_route(url.path);
  if (!route) return fail(not_found_text());

  RouteRequest request{url, range, paths};
  // Parameters are checked before the database is opened, so a missing one is reported as a 400
  // even when there is no database.
  if (route->check) {
    if (auto err = route->check(request)) return fail(std::move(*err));
  }
  DbHandle db;
  if (route->db != DbUse::none) {
    auto opened = open_db_readonly(paths.stats_db);
    if (opened) {
      db = std::move(opened).value();
    } else if (route->db == DbUse::required) {
      return fail(std::move(opened).error());
    }
  }
  // The request borrows the connection; db keeps it open until the handler has returned.
  request.db = db.get();
  return route->handler(request);
}

RouteResult request_detail(std::string_view request_path, const StatsPaths& paths) {
  // The id is whatever follows the last slash, so "/api/request/12" gives "12". An empty id is a
  // 400, one that is not a number a 404.
  std::string_view id_text = request_path.substr(request_path.rfind('/') + 1);
  if (id_text.empty()) return fail(std::string("HTTP 400: Bad Request"));
  auto id = parse_int_param(id_text);
  if (!id) return fail(not_found_text());

  // The record outlives the block below, which closes the statement and the database before the
  // session file is read.
  nlohmann::json record;
  {
    auto db = open_db_readonly(paths.stats_db);
    if (!db) return fail(std::move(db).error());
    auto stmt = Statement::prepare(db->get(), "SELECT * FROM messages WHERE id = ?");
    if (!stmt) return fail(db_error_text(stmt.error()));
    if (auto b = stmt->bind_all({*id}); !b) return fail(db_error_text(b.error()));
    auto row = stmt->step();
    if (!row) return fail(db_error_text(row.error()));
    if (!*row) return fail(not_found_text());
    record = message_row_to_json(stmt->get());
  }
  // A missing column appears as null through this access, so it fails the string test just as a
  // NULL value would.
  const auto& session_file = record["sessionFile"];
  const auto& entry_id = record["entryId"];
  if (!session_file.is_string() || !entry_id.is_string()) return fail(not_found_text());

  // The stored path must name a session file inside the sessions folder, like
  // any file a request reaches.
  auto path = resolve_session_file(paths.sessions_dir, session_file.get_ref<const std::string&>());
  if (!path) return fail(not_found_text());
  auto bytes = read_file_bytes(*path);
  if (!bytes) {
    // A session file that is gone counts as not found; other read errors are reported as a 500.
    if (bytes.error().not_found) return fail(not_found_text());
    return fail("HTTP 500: " + bytes.error().message);
  }

  const std::string& wanted = entry_id.get_ref<const std::string&>();
  // The first entry with the wanted id decides the answer: if its type does not fit, the search
  // ends there with a 404.
  for (auto& entry : parse_jsonl_objects(*bytes)) {
    auto it = entry.find("id");
    if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>() != wanted) {
      continue;
    }
    auto type = entry.find("type");
    if (type == entry.end() || !type->is_string()) return fail(not_found_text());
    // Stays null for a "model_usage" entry, which carries no message to show.
    nlohmann::json output;
    if (*type == "message") {
      auto message = entry.find("message");
      if (message == entry.end()) return fail(not_found_text());
      // The message is copied because the whole entry is moved into "messages" below.
      output = *message;
    } else if (*type != "model_usage") {
      return fail(not_found_text());
    }
    record["output"] = std::move(output);
    record["messages"] = nlohmann::json::array({std::move(entry)});
    return record;
  }
  return fail(not_found_text());
}

// --- Commands -------------------------------------------------------------

CmdResult<nlohmann::json> stats_start() {
  const fs::path db = stats_paths().stats_db;
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined does not throw; it is reported
  // like a missing database.
  if (fs::is_regular_file(fs::status(db, ec))) return nlohmann::json{{"port", 0}};
  return fail(
      CommandError("Banco de estatísticas do brel ainda não existe: " + utf8_lossy(db.native())));
}

CmdResult<std::string> stats_get(const std::string& path) {
  if (!path.starts_with("/api/")) {
    return fail(CommandError("caminho inválido (precisa começar com /api/): " + utf8_lossy(path)));
  }
  try {
    auto result = stats_route(path);
    // The "HTTP …" text is kept word for word in the command error, so the status still reaches
    // the caller.
    if (!result) return fail(CommandError(std::move(result).error()));
    // A reply written ahead is handed over as it is, never copied.
    if (std::string* raw = raw_reply_text(*result)) return std::move(*raw);
    return reply_text(*result);
  } catch (const std::exception& e) {
    // Nothing should throw here; if something does, the request fails alone.
    return fail(CommandError(std::string("falha na consulta de estatísticas: ") + e.what()));
  }
}

}  // namespace kestrun::stats
