// Decoding a call's named arguments. Each argument is looked up by its exact
// key in the JSON object of the call; the first that fails ends the call with
// "invalid args `{key}` for command `{command}`: {detail}".
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "shell/bridge/bridge.hpp"

namespace kestrun::commands {

// The texts the interface sees.
std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view detail);
std::string missing_key_detail(std::string_view command, std::string_view key);
std::string bytes_payload_detail(std::string_view command, std::string_view key);
// "invalid type: {found}, expected {expected}"
std::string invalid_type_detail(const nlohmann::json& found, std::string_view expected);
// "{kind} `{value}`" / "string \"x\"" / "null" / "sequence" / "map"
std::string describe_json(const nlohmann::json& value);

// One call as its arguments are decoded.
struct ArgSource {
  std::string_view command;
  const kestrun::shell::Call& call;

  // The member under `key`: nullptr when absent (or the body is not an
  // object); an error (already wrapped) when the body is raw bytes.
  Result<const nlohmann::json*, std::string> member(std::string_view key) const;
  // The member under `key` read again from the JSON text as sent, its keys in
  // the order sent; nullopt when absent or the body came as a value.
  std::optional<nlohmann::ordered_json> member_as_sent(std::string_view key) const;
  // The decoder's error ("duplicate field `k`") when one of `once` occurs
  // twice in the object under `key` of the text as sent.
  std::optional<std::string> repeated_member_key(std::string_view key,
                                                 const std::vector<std::string>& once) const;
  std::string invalid(std::string_view key, std::string_view detail) const {
    return invalid_args_message(key, command, detail);
  }
};

// How one JSON value becomes a T; the error is the detail text. Specialise
// for a record to decode it member by member; types nlohmann can read
// (from_json) work as they are.
template <class T, class = void>
struct ValueCodec {
  static Result<T, std::string> decode(const nlohmann::json& v) {
    try {
      return v.get<T>();
    } catch (const nlohmann::json::exception& e) {
      std::string what = e.what();
      // Drop nlohmann's "[json.exception.type_error.302] " prefix.
      if (auto p = what.find("] "); p != std::string::npos && what.front() == '[') {
        what.erase(0, p + 2);
      }
      return fail(std::move(what));
    }
  }
};

template <>
struct ValueCodec<std::string> {
  static Result<std::string, std::string> decode(const nlohmann::json& v);
};
template <>
struct ValueCodec<bool> {
  static Result<bool, std::string> decode(const nlohmann::json& v);
};
template <>
struct ValueCodec<double> {
  static Result<double, std::string> decode(const nlohmann::json& v);
};
template <>
struct ValueCodec<nlohmann::json> {
  static Result<nlohmann::json, std::string> decode(const nlohmann::json& v) { return v; }
};
// From a body built as a value the keys come sorted; decode_arg reads the
// member again from the text as sent when there is one.
template <>
struct ValueCodec<nlohmann::ordered_json> {
  static Result<nlohmann::ordered_json, std::string> decode(const nlohmann::json& v) {
    return nlohmann::ordered_json(v);
  }
};
template <>
struct ValueCodec<std::vector<std::string>> {
  static Result<std::vector<std::string>, std::string> decode(const nlohmann::json& v);
};

namespace detail {
Result<uint64_t, std::string> decode_unsigned(const nlohmann::json& v, uint64_t max,
                                              std::string_view expected);
Result<int64_t, std::string> decode_signed(const nlohmann::json& v, int64_t min, int64_t max,
                                           std::string_view expected);
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, int64_t>) return "i64";
  if constexpr (std::is_same_v<T, int32_t>) return "i32";
  if constexpr (std::is_same_v<T, int16_t>) return "i16";
  return "integer";
}
}  // namespace detail

// Integers must be JSON integers within the type's range.
template <class T>
struct ValueCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T, std::string> decode(const nlohmann::json& v) {
    if constexpr (std::is_unsigned_v<T>) {
      auto r = detail::decode_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>());
      if (!r) return fail(std::move(r).error());
      return static_cast<T>(*r);
    } else {
      auto r = detail::decode_signed(v, std::numeric_limits<T>::min(),
                                     std::numeric_limits<T>::max(), detail::int_name<T>());
      if (!r) return fail(std::move(r).error());
      return static_cast<T>(*r);
    }
  }
};

// Every argument that names a file or folder ("path", "paths", "dir",
// "root", "cwd", "shell") passes here: a NUL byte would cut the name short
// at the system call, which would then act on another file than the one
// named, so such an argument fails the call with "{path}: file name contained
// an unexpected NUL byte". Other arguments pass unchecked.
bool is_path_key(std::string_view key);
std::optional<std::string> path_argument_error(std::string_view key, const std::string& value);
std::optional<std::string> path_argument_error(std::string_view key,
                                               const std::vector<std::string>& values);
template <class T>
std::optional<std::string> path_argument_error(std::string_view, const T&) {
  return std::nullopt;
}

namespace detail {
// A codec whose object must not repeat some keys lists them as
// `static std::vector<std::string> once()`. The parsed body has already
// merged repeated keys, so the text as sent is checked.
template <class T>
std::optional<std::string> repeated_key_error(const ArgSource& src, std::string_view key) {
  if constexpr (requires { ValueCodec<T>::once(); }) {
    return src.repeated_member_key(key, ValueCodec<T>::once());
  } else {
    return std::nullopt;
  }
}
template <class T>
Result<T, std::string> decode_value(const ArgSource& src, std::string_view key,
                                    const nlohmann::json& v) {
  if (auto repeated = repeated_key_error<T>(src, key)) return fail(std::move(*repeated));
  if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    if (auto as_sent = src.member_as_sent(key)) return std::move(*as_sent);
  }
  return ValueCodec<T>::decode(v);
}
}  // namespace detail

// A keyed argument of type T (std::optional<T>: absent or null is none).
template <class T>
Result<T, std::string> decode_arg(const ArgSource& src, std::string_view key) {
  auto m = src.member(key);
  if (!m) return fail(std::move(m).error());
  const nlohmann::json* v = *m;
  if (!v) return fail(src.invalid(key, missing_key_detail(src.command, key)));
  auto r = detail::decode_value<T>(src, key, *v);
  if (!r) return fail(src.invalid(key, r.error()));
  if (auto refused = path_argument_error(key, *r)) return fail(std::move(*refused));
  return std::move(*r);
}

template <class T>
Result<std::optional<T>, std::string> decode_optional_arg(const ArgSource& src,
                                                          std::string_view key) {
  auto m = src.member(key);
  if (!m) return fail(std::move(m).error());
  const nlohmann::json* v = *m;
  if (!v || v->is_null()) return std::optional<T>();
  auto r = detail::decode_value<T>(src, key, *v);
  if (!r) return fail(src.invalid(key, r.error()));
  if (auto refused = path_argument_error(key, *r)) return fail(std::move(*refused));
  return std::optional<T>(std::move(*r));
}

// An IPC channel the page passed as {"__kestrunChannel": id}.
Result<kestrun::shell::Channel, std::string> decode_channel_arg(const ArgSource& src,
                                                                std::string_view key);

// The raw body of log_append, checked and made to end with a newline: the
// interface's log lines, ready to be appended as they are.
struct LogBatch {
  std::string text;
};
inline constexpr std::size_t kLogBatchMax = 262144;
// Not wrapped: these texts reach the interface as they stand.
Result<LogBatch, std::string> decode_log_batch(const kestrun::shell::CallBody& body);

}  // namespace kestrun::commands
