// simdjson helpers of the session readers: one reusable parser per thread and
// plain-parse semantics (a repeated key counts with its last value).
#pragma once

#include <string_view>

#include <simdjson.h>
#include <nlohmann/json.hpp>

namespace kestrun::sessions {

// Valid until the next parse on the same thread.
simdjson::dom::parser& line_parser();

// Numbers simdjson cannot hold (integers beyond 64 bits): such lines go to the
// slower parser, which keeps them as floating-point numbers.
inline bool number_fallback(simdjson::error_code err) {
  return err == simdjson::NUMBER_ERROR || err == simdjson::NUMBER_OUT_OF_RANGE;
}

// The last value of `key`, or an error when the key is absent.
inline simdjson::simdjson_result<simdjson::dom::element> last_field(simdjson::dom::object obj,
                                                                    std::string_view key) {
  simdjson::dom::element found;
  bool any = false;
  for (auto field : obj) {
    if (field.key == key) {
      found = field.value;
      any = true;
    }
  }
  if (!any) return simdjson::NO_SUCH_FIELD;
  return found;
}

nlohmann::json to_nlohmann(simdjson::dom::element el);

inline bool fast_utf8_valid(std::string_view text) {
  return simdjson::validate_utf8(text.data(), text.size());
}

}  // namespace kestrun::sessions
