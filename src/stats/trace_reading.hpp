// Reading the entries of one session file for its trace: each line that is
// a JSON object becomes a small record of what it contributes, so the file's
// bytes can go before the active branch and the spans are worked out.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "src/stats/files.hpp"
#include "src/stats/trace.hpp"

namespace kestrun::stats::trace_reading {

// What one branch entry contributes, pulled out of its line so the bytes can
// be dropped before the branch is known.
struct ExitEvent {
  std::vector<std::string> pending;
  std::optional<double> time;
  std::string label;
};
// Texts shown on spans (details, prompts, arguments) are views of the
// track's TraceTexts, already clipped.
struct ToolStartEvent {
  std::string call_id;
  std::optional<double> time;
  std::optional<std::string_view> detail;
};
struct PromptEvent {
  std::optional<double> ts;  // the message's own number "timestamp"
  std::string_view text;
};
struct AsyncResultEvent {
  std::optional<double> ts;
  std::vector<std::string> job_ids;
};
struct CallItem {
  std::string id, name;
  std::optional<std::string_view> args;
};
struct AssistantEvent {
  std::optional<double> ts, dur, done, tokens, cost, ttft;
  std::optional<std::string> model;
  std::optional<std::string_view> detail;
  bool is_error = false;
  std::vector<CallItem> calls;
};
struct LinkItem {
  std::optional<double> duration_ms;
  std::string id;
  std::optional<std::string> agent, task;
};
struct ToolResultEvent {
  std::optional<double> ts;
  std::string call_id;
  bool is_error = false;
  std::string tool_name;
  std::optional<std::string> running_job;
  std::vector<LinkItem> links;
};
struct MarkerEvent {
  std::string kind, label;
};
using Event = std::variant<std::monostate, ExitEvent, ToolStartEvent, PromptEvent, AsyncResultEvent,
                           AssistantEvent, ToolResultEvent, MarkerEvent>;

struct Entry {
  std::string id;
  std::optional<std::string> parent;
  std::optional<double> time;
  Event event;
};

struct Header {
  std::optional<std::string> agent, init_model, cwd, header_title, entry_title;
  std::optional<double> started_at;
};

// The entries of a file in blocks of a fixed count: never moved as the list
// grows (a long session has hundreds of thousands of them), one allocation
// per block instead of one per entry, and a block's memory given back once
// its last entry is dropped from the front.
class Entries {
 public:
  Entries() = default;
  Entries(Entries&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        head_(std::exchange(other.head_, 0)),
        first_(std::exchange(other.first_, 0)),
        count_(std::exchange(other.count_, 0)) {}
  Entries& operator=(Entries&& other) noexcept {
    if (this != &other) {
      clear();
      blocks_ = std::move(other.blocks_);
      head_ = std::exchange(other.head_, 0);
      first_ = std::exchange(other.first_, 0);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;
  ~Entries() { clear(); }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // The `i`th entry from the front.
  Entry& operator[](std::size_t i) { return *slot(first_ + i); }
  const Entry& operator[](std::size_t i) const { return *slot(first_ + i); }
  Entry& front() { return (*this)[0]; }

  void push_back(Entry&& entry) {
    const std::size_t at = first_ + count_;
    if (head_ + at / kBlock == blocks_.size())
      blocks_.push_back(std::unique_ptr<Block>(new Block));  // left unset
    ::new (static_cast<void*>(slot(at))) Entry(std::move(entry));
    ++count_;
  }

  void pop_front() {
    slot(first_)->~Entry();
    --count_;
    if (++first_ == kBlock || count_ == 0) {
      blocks_[head_++].reset();
      first_ = 0;
    }
  }

  void clear() {
    while (count_ > 0) pop_front();
    blocks_.clear();
    head_ = first_ = 0;
  }

 private:
  // Under the allocator's threshold for mapping memory of its own, so a
  // freed block is reused by the spans made next.
  static constexpr std::size_t kBlock = 256;
  struct Block {
    alignas(Entry) unsigned char bytes[kBlock * sizeof(Entry)];
  };

  Entry* slot(std::size_t at) const {
    return std::launder(reinterpret_cast<Entry*>(blocks_[head_ + at / kBlock]->bytes) +
                        at % kBlock);
  }

  std::vector<std::unique_ptr<Block>> blocks_;
  std::size_t head_ = 0;   // the block of the front entry
  std::size_t first_ = 0;  // the front entry's place in that block
  std::size_t count_ = 0;
};

// The header fields and the entries with an id, in file order, of the JSON
// Lines in `bytes` (lines that are not JSON objects are skipped); the texts
// the spans show go to `texts`, which the track keeps.
void read_session_entries(std::string_view bytes, Header& header, Entries& entries,
                          TraceTexts& texts);

// The same from the file at `path`, gunzipped when its name ends with ".gz".
// A plain file is read through a window of whole lines, never held whole.
Result<void, FileError> read_session_file(const std::filesystem::path& path, Header& header,
                                          Entries& entries, TraceTexts& texts);

// The track of one session file from its entries (the spans' side). Its
// span list has room for `extra_spans` more (the sub-agent spans added later
// for the session files of its folder) besides those of its own entries.
TraceTrack track_from_entries(Header header, Entries entries, TraceTexts texts,
                              std::string track_id, std::optional<std::string> parent_id,
                              double unpriced, std::string file, std::size_t extra_spans = 0);

// A token count as markers show it: 120000 gives "120k", 999 "999", none "?".
std::string token_count_of(std::optional<double> x);

// Whether the text holds a character that is not white space.
bool has_non_space(std::string_view s);

}  // namespace kestrun::stats::trace_reading
