/*
 * Turns the members of a call's JSON body into typed values and words the errors for those that do
 * not fit. ArgSource finds a member, a ValueCodec checks its JSON type and range, and the path
 * check then looks at the decoded text. Codecs return only the detail; the caller adds the key and
 * command through ArgSource::invalid. Log batches take a separate way, as raw bytes without keys.
 */
#include "src/commands/args.hpp"

#include "core/json/strict_json.hpp"
#include "core/text/utf8.hpp"

namespace kestrun::commands {

using nlohmann::json;

std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view detail) {
  std::string s = "invalid args `";
  s.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return s;
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
  std::string s = "command ";
  s.append(command).append(" missing required key ").append(key);
  return s;
}

std::string bytes_payload_detail(std::string_view command, std::string_view key) {
  std::string s = "command ";
  s.append(command)
      .append(" expected a value for key ")
      .append(key)
      .append(" but the IPC call used a bytes payload");
  return s;
}

std::string describe_json(const json& v) {
  return strict_json::describe(v, strict_json::FloatText::shortest);
}

std::string invalid_type_detail(const json& found, std::string_view expected) {
  std::string s = "invalid type: " + describe_json(found) + ", expected ";
  s.append(expected);
  return s;
}

// The match is exact, so "cwd" counts as a path key while "Cwd" or "cwdPath" does not.
bool is_path_key(std::string_view key) {
  for (std::string_view k : {"path", "paths", "dir", "root", "cwd", "shell"}) {
    if (key == k) return true;
  }
  return false;
}

std::optional<std::string> path_argument_error(std::string_view key, const std::string& value) {
  // std::string carries its length, so find sees a NUL in the middle that a C string function
  // would take for the end.
  if (!is_path_key(key) || value.find('\0') == std::string::npos) return std::nullopt;
  return value + ": file name contained an unexpected NUL byte";
}

// Stops at the first refused path, whose text alone is reported; an empty list passes.
std::optional<std::string> path_argument_error(std::string_view key,
                                               const std::vector<std::string>& values) {
  for (const auto& value : values) {
    if (auto refused = path_argument_error(key, value)) return refused;
  }
  return std::nullopt;
}

// Gives three outcomes: an error for a raw body, nullptr for an absent key, or a pointer into the
// call's own body, which is valid only while that body lives. An optional argument takes nullptr
// as none, a required one as a missing key.
Result<const json*, std::string> ArgSource::member(std::string_view key) const {
  if (call.body.is_raw()) return fail(invalid(key, bytes_payload_detail(command, key)));
  const json& body = call.body.value();
  if (!body.is_object()) return static_cast<const json*>(nullptr);
  // Exact bytes: a key that differs only in case is another key.
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

std::optional<nlohmann::ordered_json> ArgSource::member_as_sent(std::string_view key) const {
  if (call.body.is_raw() || call.body.text().empty()) return std::nullopt;
  // With exceptions turned off, text that does not parse gives a discarded value, which is not an
  // object and so ends as nullopt below.
  auto body = nlohmann::ordered_json::parse(call.body.text(), nullptr, false);
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(std::string(key));
  if (it == body.end()) return std::nullopt;
  return std::move(*it);
}

std::optional<std::string> ArgSource::repeated_member_key(
    std::string_view key, const std::vector<std::string>& once) const {
  if (call.body.is_raw() || call.body.text().empty()) return std::nullopt;
  strict_json::Options options;
  options.wire = false;
  // The path holds just the argument's key, so the rule covers the object under that key and not
  // the whole body.
  options.refuse_repeated = {{{std::string(key)}, once}};
  auto parsed = strict_json::parse(call.body.text(), options);
  if (parsed) return std::nullopt;
  // Only the repeated keys are this check's to report; the body itself was
  // accepted by the bridge.
  if (!parsed.error().starts_with("duplicate field `")) return std::nullopt;
  return std::move(parsed).error();
}

Result<std::string, std::string> ValueCodec<std::string>::decode(const json& v) {
  if (!v.is_string()) return fail(invalid_type_detail(v, "a string"));
  return v.get<std::string>();
}

// Nothing is coerced: 0, 1 and "true" are refused.
Result<bool, std::string> ValueCodec<bool>::decode(const json& v) {
  if (!v.is_boolean()) return fail(invalid_type_detail(v, "a boolean"));
  return v.get<bool>();
}

Result<double, std::string> ValueCodec<double>::decode(const json& v) {
  // Integers count as numbers too, so 3 decodes to 3.0.
  if (!v.is_number()) return fail(invalid_type_detail(v, "f64"));
  return v.get<double>();
}

Result<std::vector<std::string>, std::string> ValueCodec<std::vector<std::string>>::decode(
    const json& v) {
  if (!v.is_array()) return fail(invalid_type_detail(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // The error describes the element, not the list: ["a", 7] is refused for the 7.
    if (!e.is_string()) return fail(invalid_type_detail(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

namespace detail {

Result<uint64_t, std::string> decode_unsigned(const json& v, uint64_t max,
                                              std::string_view expected) {
  // Must come before the signed test, because is_number_integer is also true for unsigned values,
  // and one above the int64_t maximum would turn negative there. For a uint8_t, max is 255: 300 is
  // refused here, -1 by the signed branch, and 1.0 as a wrong type.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > max)
      return fail("invalid value: " + describe_json(v) + ", expected " + std::string(expected));
    return u;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // The sign is tested first, since casting a negative number would give a huge unsigned one.
    if (i < 0 || static_cast<uint64_t>(i) > max) {
      return fail("invalid value: " + describe_json(v) + ", expected " + std::string(expected));
    }
    return static_cast<uint64_t>(i);
  }
  return fail(invalid_type_detail(v, expected));
}

Result<int64_t, std::string> decode_signed(const json& v, int64_t min, int64_t max,
                                           std::string_view expected) {
  auto out_of_range = [&] {
    return fail("invalid value: " + describe_json(v) + ", expected " + std::string(expected));
  };
  // The parser stores non-negative integers as unsigned, so a plain 5 comes this way and only max
  // matters. The cast of max relies on it not being negative. For int16_t, 40000 fails here and
  // -32769 fails against min below.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) return out_of_range();
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < min || i > max) return out_of_range();
    return i;
  }
  return fail(invalid_type_detail(v, expected));
}

}  // namespace detail

Result<kestrun::shell::Channel, std::string> decode_channel_arg(const ArgSource& src,
                                                                std::string_view key) {
  auto m = src.member(key);
  if (!m) return fail(std::move(m).error());
  const json* v = *m;
  if (!v) return fail(src.invalid(key, missing_key_detail(src.command, key)));
  const json* id = nullptr;
  if (v->is_object()) {
    auto it = v->find(kestrun::shell::kChannelKey);
    if (it != v->end() && it->is_number_unsigned()) id = &*it;
    // Accepts an id held as a signed number, as in a body built from C++ ints. An unsigned id
    // beyond the int64_t range fails this test but was already taken by the line before.
    if (it != v->end() && it->is_number_integer() && it->get<int64_t>() >= 0) id = &*it;
  }
  if (!id) return fail(src.invalid(key, invalid_type_detail(*v, "an IPC channel")));
  uint64_t n = id->get<uint64_t>();
  std::optional<kestrun::shell::Channel> ch;
  // channel_for may be unset; the call then ends with the same "not available" error as an unknown
  // id.
  if (src.call.channel_for) ch = src.call.channel_for(n);
  if (!ch || !ch->valid()) {
    return fail(src.invalid(key, "IPC channel " + std::to_string(n) + " is not available"));
  }
  return std::move(*ch);
}

Result<LogBatch, std::string> decode_log_batch(const kestrun::shell::CallBody& body) {
  if (!body.is_raw()) return fail("log_append espera corpo bruto");
  const std::string& bytes = body.bytes();
  // The limit applies to the bytes as received, so the newline added below can bring a full batch
  // to kLogBatchMax + 1.
  if (bytes.size() > kLogBatchMax) {
    return fail("lote de log grande demais (" + std::to_string(bytes.size()) + " bytes)");
  }
  if (!utf8_valid(bytes)) return fail("lote de log não é UTF-8");
  LogBatch batch{bytes};
  // Testing for empty first keeps back() off an empty string; an empty body becomes a single
  // newline. The closing newline keeps the next batch from running on in this one's last line.
  if (batch.text.empty() || batch.text.back() != '\n') batch.text.push_back('\n');
  return batch;
}

}  // namespace kestrun::commands
