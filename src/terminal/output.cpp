/*
 * Wraps terminal text and exit codes in fixed JSON heads; only the text needs escaping, as a code
 * is digits or null.
 */
#include "src/terminal/output.hpp"

#include "core/json/escape.hpp"

namespace kestrun::terminal {

std::string data_message(std::string_view text) {
  static constexpr std::string_view kHead = R"({"type":"data","text":")";
  std::string out;
  // The eighth is room for escapes: 800 bytes of text reserve 100 extra, and more escapes just
  // grow the string.
  out.reserve(kHead.size() + text.size() + text.size() / 8 + 2);
  out.append(kHead);
  append_json_escaped(out, text);
  out.append("\"}");
  return out;
}

std::string exit_message(std::optional<unsigned> code) {
  return std::string(R"({"type":"exit","code":)") + (code ? std::to_string(*code) : "null") + "}";
}

}  // namespace kestrun::terminal
