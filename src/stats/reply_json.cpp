#include "src/stats/reply_json.hpp"

#include <charconv>
#include <cmath>

#include "core/json/escape.hpp"
#include "core/text/utf8.hpp"

namespace kestrun::stats {

nlohmann::json json_number(double x) {
  constexpr double kTwo53 = 9007199254740992.0;
  if (!std::isfinite(x)) return nullptr;
  if (std::trunc(x) == x && std::fabs(x) < kTwo53) return static_cast<std::int64_t>(x);
  return x;
}

std::string format_real(double x) {
  // std::to_chars gives the shortest round-trip digits; only the layout is ours.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // "-d.ddde+XX"
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view ex = sci.substr(e + 1);
  if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp10);

  const int n = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point within the digits
  const int k = kk - n;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(k, '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, kk);
    out.push_back('.');
    out.append(digits, kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  if (utf8_valid(s)) {
    append_json_escaped(out, s);
  } else {
    append_json_escaped(out, utf8_lossy(s));
  }
  out.push_back('"');
}

template <class Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Marks pre-written reply text: the one key of an object whose value is the
// text. A string value can take the text over without a copy, which matters
// for replies of tens of megabytes; no reply has a key starting with NUL.
constexpr std::string_view kRawReplyKey{"\0raw reply", 10};

}  // namespace

void append_reply_number(std::string& out, double x) {
  // The text append_reply_text(out, json_number(x)) writes, without the value.
  constexpr double kTwo53 = 9007199254740992.0;
  if (!std::isfinite(x)) {
    out += "null";
  } else if (std::trunc(x) == x && std::fabs(x) < kTwo53) {
    append_int(out, static_cast<std::int64_t>(x));
  } else {
    out += format_real(x);
  }
}

void append_reply_string(std::string& out, std::string_view text) {
  append_string(out, text);
}

nlohmann::json raw_reply(std::string text) {
  nlohmann::json value = nlohmann::json::object();
  value[std::string(kRawReplyKey)] = std::move(text);
  return value;
}

std::string* raw_reply_text(nlohmann::json& value) {
  if (!value.is_object() || value.size() != 1) return nullptr;
  auto it = value.find(std::string(kRawReplyKey));
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<std::string&>();
}

void append_reply_text(std::string& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::binary:
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      append_int(out, value.get<std::int64_t>());
      return;
    case T::number_unsigned:
      append_int(out, value.get<std::uint64_t>());
      return;
    case T::number_float: {
      double d = value.get<double>();
      out += std::isfinite(d) ? format_real(d) : "null";
      return;
    }
    case T::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_reply_text(out, item);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      if (value.size() == 1) {
        auto raw = value.find(std::string(kRawReplyKey));
        if (raw != value.end() && raw->is_string()) {
          out += raw->get_ref<const std::string&>();
          return;
        }
      }
      // nlohmann::json keeps objects in a std::map, whose order is already the
      // byte order of the keys (char_traits compares as unsigned char).
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        append_reply_text(out, item);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string reply_text(const nlohmann::json& value) {
  std::string out;
  append_reply_text(out, value);
  return out;
}

}  // namespace kestrun::stats
