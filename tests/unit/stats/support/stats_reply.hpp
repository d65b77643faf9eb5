// Requests to the statistics router as the tests make them: the reply of a
// path that must answer, the error of one that must not, and a file path
// written into a query.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/stats/stats.hpp"

namespace kestrun_test {

// The reply to `path`, parsed; a refusal fails the test and gives null.
inline nlohmann::json stats_reply(const std::string& path) {
  auto r = kestrun::stats::stats_get(path);
  EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().message);
  return r ? nlohmann::json::parse(*r) : nlohmann::json();
}

// The error `path` is refused with; an answer fails the test and gives "".
inline std::string stats_refusal(const std::string& path) {
  auto r = kestrun::stats::stats_get(path);
  EXPECT_FALSE(r) << path << " answered " << (r ? *r : "");
  return r ? "" : r.error().message;
}

// `text` percent-encoded for a query value (letters, digits and "/.-_" kept).
inline std::string query_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace kestrun_test
