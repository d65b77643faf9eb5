// The line format of the structured log: one JSON object per line, the fixed
// keys first. Its own file, below the sink that writes the lines and the
// front door that makes them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrun::log {

// The `src` word of every native line; the interface's own lines carry "ui".
inline constexpr std::string_view kNativeSrc = "native";

// "%Y-%m-%dT%H:%M:%S.mmm+hh:mm" in the process's local time zone; the
// milliseconds are truncated, a zero offset is "+00:00".
std::string format_timestamp(std::chrono::system_clock::time_point t);

// One LogLine ending in "\n": timestamp, level, src, area, message, then the
// fields of `fields` (when it is an object) sorted by key; fixed keys among
// the fields are dropped. Invalid UTF-8 is replaced, never thrown on.
std::string format_line(std::string_view level, std::string_view area, std::string_view message,
                        nlohmann::json fields);
std::string format_line_at(std::chrono::system_clock::time_point t, std::string_view level,
                           std::string_view area, std::string_view message, nlohmann::json fields);

}  // namespace kestrun::log
