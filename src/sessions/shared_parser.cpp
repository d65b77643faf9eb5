#include "src/sessions/shared_parser.hpp"

#include <string>

#include "src/sessions/line_json.hpp"
#include "src/sessions/sessions.hpp"

namespace kestrun::sessions {

simdjson::dom::parser& line_parser() {
  thread_local simdjson::dom::parser parser;
  // The depth bound stays with the parser when it later grows for longer lines.
  thread_local bool bounded = parser.allocate(65536, kMaxLineDepth) == simdjson::SUCCESS;
  (void)bounded;
  return parser;
}

json to_nlohmann(simdjson::dom::element el) {
  using simdjson::dom::element_type;
  switch (el.type()) {
    case element_type::OBJECT: {
      json out = json::object();
      // A repeated key keeps its last value, as a plain parse does.
      for (auto field : simdjson::dom::object(el)) {
        out[std::string(field.key)] = to_nlohmann(field.value);
      }
      return out;
    }
    case element_type::ARRAY: {
      json out = json::array();
      for (auto item : simdjson::dom::array(el)) out.push_back(to_nlohmann(item));
      return out;
    }
    case element_type::STRING:
      return json(std::string(std::string_view(el)));
    case element_type::INT64:
      return json(int64_t(el));
    case element_type::UINT64:
      return json(uint64_t(el));
    case element_type::DOUBLE:
      return json(double(el));
    case element_type::BOOL:
      return json(bool(el));
    case element_type::NULL_VALUE:
      break;
  }
  return json(nullptr);
}

}  // namespace kestrun::sessions
