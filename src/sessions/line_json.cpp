#include "src/sessions/line_json.hpp"

#include "core/json/strict_json.hpp"

namespace kestrun::sessions {

// Session lines are read as the library reads JSON (a leading byte-order mark
// skipped, "-0" an integer), within the depth bound, refusing repeated keys
// only in the watched objects.
std::optional<nlohmann::json> parse_json_strict(std::string_view text,
                                                const std::vector<UniqueKeys>& watched) {
  strict_json::Options options;
  options.max_depth = static_cast<int>(kMaxLineDepth);
  options.refuse_repeated = watched;
  options.wire = false;
  auto parsed = strict_json::parse(text, options);
  if (!parsed) return std::nullopt;
  return std::move(parsed->value);
}

}  // namespace kestrun::sessions
