// The terminal's output as text messages: bytes read from the pseudo-terminal
// become valid UTF-8 pieces of bounded size, never split inside a character,
// and each piece one "data" message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/utf8.hpp"

namespace kestrun::terminal {

// One read of the terminal's output.
inline constexpr std::size_t kReadBytes = 8192;
// The largest "data" text.
inline constexpr std::size_t kPieceBytes = 3800;

// Calls `piece` with consecutive parts of valid UTF-8 `text`, each at most
// kPieceBytes long and ending on a character boundary; nothing for no text.
template <class F>
void cut_pieces(std::string_view text, F&& piece) {
  while (text.size() > kPieceBytes) {
    std::size_t cut = kPieceBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = kPieceBytes;  // not valid text; never happens for our input
    piece(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  if (!text.empty()) piece(text);
}

// Bytes in, text pieces out. A character cut short by the end of one read
// waits for the next; anything invalid becomes U+FFFD.
class OutputDecoder {
 public:
  template <class F>
  void feed(std::string_view bytes, F&& piece) {
    std::string_view data = bytes;
    if (!pending_.empty()) {
      pending_.append(bytes);
      data = pending_;
    }
    const Utf8Scan scan = utf8_scan(data);
    if (scan.valid == data.size()) {
      cut_pieces(data, piece);
      pending_.clear();
    } else if (scan.incomplete_tail) {
      std::string tail(data.substr(scan.valid));
      cut_pieces(data.substr(0, scan.valid), piece);
      pending_ = std::move(tail);
    } else {
      std::string text = utf8_lossy(data);
      pending_.clear();
      cut_pieces(text, piece);
    }
  }

  // The end of the output: bytes still waiting become U+FFFD.
  template <class F>
  void finish(F&& piece) {
    if (pending_.empty()) return;
    std::string text = utf8_lossy(pending_);
    pending_.clear();
    cut_pieces(text, piece);
  }

 private:
  std::string pending_;
};

// The JSON text of the two messages of a terminal's channel.
std::string data_message(std::string_view text);
std::string exit_message(std::optional<unsigned> code);

}  // namespace kestrun::terminal
