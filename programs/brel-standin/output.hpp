// Everything the stand-in writes on its standard output and error: frames as
// JSON lines (split into rpc_chunk pieces above a size), the raw lines of the
// test switches, and "brel: " diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "json_fields.hpp"

namespace standin {

class Output {
 public:
  // One frame on one line; a frame above the chunk limit goes out as
  // rpc_chunk pieces the client reassembles.
  void frame(const json& value);
  // A line written as it is (the long-line switch).
  void raw_line(const std::string& line);
  // BREL_STANDIN_CHUNK_BYTES; never below 64.
  void set_chunk_limit(std::size_t bytes);

 private:
  std::mutex mutex_;  // one frame's lines are never mixed with another's
  std::size_t chunk_limit_ = 1 << 20;
  std::uint64_t chunk_sequence_ = 0;
};

// Standard output, shared by the input thread and the agent's threads.
extern Output output;

// A diagnostic line on standard error.
void diag(const std::string& text);

// Writes all of `bytes` to `fd`, again after an interrupted call; false when
// a write fails.
bool write_all(int fd, std::string_view bytes);

}  // namespace standin
