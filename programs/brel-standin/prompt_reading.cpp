/*
 * Picks commands, file names, addresses, titles and images out of a prompt by plain text search,
 * with no state kept between calls. Trigger words are looked for in a lower-case copy, while the
 * result is cut from the original so that its case survives. A request that isn't recognised gives
 * nullopt, which callers must tell apart from a found value.
 */
#include "prompt_reading.hpp"

#include <algorithm>
#include <cctype>

namespace standin {

// "ls  -l" gives "ls ", " " and "-l": joined again, the pieces are the original text. An empty
// text gives no pieces.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    cur += c;
    if (c == ' ') {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string lower_case(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for the negative values a plain
  // char can have.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<std::string> requested_command(const std::string& prompt) {
  std::string lower = lower_case(prompt);
  static const char* kHints[] = {"bash", "comando", "command", "execute", "run ", "rode "};
  bool asks = false;
  for (const char* h : kHints) asks = asks || lower.find(h) != std::string::npos;
  if (!asks) return std::nullopt;
  auto a = prompt.find('`');
  auto b = a == std::string::npos ? a : prompt.find('`', a + 1);
  // "Run `make`" gives "make". A single backtick or an empty pair falls through to "ls".
  if (b != std::string::npos && b > a + 1) return prompt.substr(a + 1, b - a - 1);
  return std::string("ls");
}

std::optional<std::string> requested_edit(const std::string& prompt) {
  std::string lower = lower_case(prompt);
  if (lower.find("edite `") == std::string::npos && lower.find("edit `") == std::string::npos) {
    return std::nullopt;
  }
  // The search above matched a backtick, so `a` is a real position.
  auto a = prompt.find('`');
  auto b = prompt.find('`', a + 1);
  if (b == std::string::npos || b == a + 1) return std::nullopt;
  std::string name = prompt.substr(a + 1, b - a - 1);
  // Only a file of the working folder itself.
  if (name.find('/') != std::string::npos || name[0] == '.') return std::nullopt;
  return name;
}

std::optional<std::string> requested_address(const std::string& prompt) {
  // Lower-casing keeps the length, so the position also fits the original prompt. "Abra
  // file:a.html agora" gives "file:a.html".
  auto at = lower_case(prompt).find("abra ");
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = at + 5;
  std::size_t end = prompt.find(' ', start);
  std::string word = prompt.substr(start, end == std::string::npos ? end : end - start);
  // The colon must have something before it: "abra porta" and "abra :80" are no addresses.
  if (word.empty() || word.front() == ':' || word.find(':') == std::string::npos)
    return std::nullopt;
  return word;
}

std::string title_of(const std::string& prompt) {
  constexpr std::size_t kTitleBytes = 48;
  if (prompt.size() <= kTitleBytes) return prompt;
  // Room for the "…" (3 bytes); a cut inside a UTF-8 sequence goes back to
  // the character's first byte: half a character is not text the session
  // file can hold.
  std::size_t size = kTitleBytes - 3;
  while (size > 0 && (static_cast<unsigned char>(prompt[size]) & 0xC0) == 0x80) --size;
  // A word cut in half reads as another word: end at the last whole one.
  if (prompt[size] != ' ') {
    // A space at position 0 doesn't count, since cutting there would leave no title; a single long
    // word is therefore cut inside.
    std::size_t space = prompt.rfind(' ', size);
    if (space != std::string::npos && space > 0) size = space;
  }
  while (size > 0 && (prompt[size - 1] == ' ' || prompt[size - 1] == '\n')) --size;
  return prompt.substr(0, size) + "\u2026";
}

// Entries without string "data" are skipped; with no usable image the result is an empty array,
// not null.
json images_of(const json& request) {
  json parts = json::array();
  if (!request.contains("images") || !request["images"].is_array()) return parts;
  for (const auto& img : request["images"]) {
    if (!img.is_object() || !img.contains("data") || !img["data"].is_string()) continue;
    parts.push_back(json{{"type", "image"},
                         {"mimeType", text_of(img, "mimeType", "image/png")},
                         {"data", img["data"]}});
  }
  return parts;
}

}  // namespace standin
