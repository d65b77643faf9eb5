/*
 * Writes frames, raw lines and diagnostics straight to the file descriptors. A frame is turned
 * into text first, then written under the mutex: whole if it fits the chunk limit, otherwise as
 * base64 pieces that share an id. Holding the mutex over all the pieces keeps other threads'
 * frames from landing between them.
 */
#include "output.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

namespace standin {

namespace {

std::string base64(std::string_view in) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  // One or two bytes are left over and are padded to four characters: "M" gives "TQ==" and "Ma"
  // gives "TWE=".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += i + 1 < in.size() ? kTable[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes; the loop sends the rest, and a call interrupted by a
    // signal is tried again.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Output output;

void Output::frame(const json& value) {
  std::string text = compact(value);
  std::lock_guard lock(mutex_);
  if (text.size() <= chunk_limit_) {
    text += '\n';
    write_all(1, text);
    return;
  }
  // Too big for one line: pieces the client reassembles.
  std::string id = "chunk-" + std::to_string(++chunk_sequence_);
  // Rounds up: 150 bytes with a limit of 64 make 3 pieces, of 64, 64 and 22 bytes.
  std::size_t count = (text.size() + chunk_limit_ - 1) / chunk_limit_;
  for (std::size_t i = 0; i < count; ++i) {
    json chunk;
    chunk["type"] = "rpc_chunk";
    chunk["chunkId"] = id;
    chunk["index"] = i;
    chunk["count"] = count;
    chunk["byteLength"] = text.size();
    // The limit counts bytes before base64, so the line that carries a full piece is longer than
    // the limit.
    chunk["data"] = base64(std::string_view(text).substr(i * chunk_limit_, chunk_limit_));
    std::string line = chunk.dump() + "\n";
    write_all(1, line);
  }
}

void Output::raw_line(const std::string& line) {
  // One lock covers both writes, so the line break stays with its line.
  std::lock_guard lock(mutex_);
  write_all(1, line);
  write_all(1, "\n");
}

void Output::set_chunk_limit(std::size_t bytes) {
  // The floor of 64 also keeps the division in frame from dividing by zero.
  chunk_limit_ = std::max<std::size_t>(bytes, 64);
}

void diag(const std::string& text) {
  write_all(2, "brel: " + text + "\n");
}

}  // namespace standin
