/*
 * Checks each message as JSON, wraps it as an array item and appends it under one mutex to a queue
 * of batches, taken oldest first. The first append after an idle spell calls the wake callback;
 * later ones stay quiet until take_batch has returned empty, so a flusher must keep taking until
 * then. Starting a page or closing discards what is queued, and the generation number turns away
 * channels of older pages.
 */
#include "shell/bridge/outbox.hpp"

#include <simdjson.h>

#include <cstdio>

namespace kestrun::shell {

namespace {

// A parser's buffers grow to about ten times the largest text it has seen
// and stay that large; texts above this size get a parser of their own that
// goes with them, so a channel's thread does not keep one huge reply's room.
constexpr std::size_t kKeptParserBytes = 64 << 10;

}  // namespace

bool is_valid_json(std::string_view text) {
  simdjson::padded_string padded(text);
  simdjson::dom::element doc;
  if (text.size() > kKeptParserBytes) {
    simdjson::dom::parser once;
    return once.parse(padded).get(doc) == simdjson::SUCCESS;
  }
  thread_local simdjson::dom::parser parser;
  return parser.parse(padded).get(doc) == simdjson::SUCCESS;
}

uint64_t Outbox::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

uint64_t Outbox::begin_page() {
  std::lock_guard lock(mu_);
  batches_.clear();
  return ++generation_;
}

void Outbox::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  batches_.clear();
}

bool Outbox::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Needs mu_ held. A stored batch has its opening bracket but no closing one until take_batch adds
// it. The size is tested before the append, so the last item can carry a batch past kBatchBytes.
void Outbox::append_locked(std::string_view item, bool& wake) {
  if (batches_.empty() || batches_.back().size() >= kBatchBytes) {
    batches_.emplace_back();
    batches_.back().reserve(std::min(kBatchBytes, item.size() * 16) + 2);
    batches_.back() += '[';
  } else {
    batches_.back() += ',';
  }
  batches_.back() += item;
  if (!scheduled_) {
    scheduled_ = true;
    wake = true;
  }
}

bool Outbox::deliver(uint64_t channel_id, uint64_t generation, std::string message_json) {
  if (!is_valid_json(message_json)) {
    std::fprintf(stderr, "kestrun: channel %llu: dropped a message that is not JSON\n",
                 static_cast<unsigned long long>(channel_id));
    // False is kept for a closed outbox or an outdated generation, and a malformed message is
    // neither.
    return true;
  }
  std::string item;
  item.reserve(message_json.size() + 32);
  item += "[0,";
  item += std::to_string(channel_id);
  item += ',';
  item += message_json;
  item += ']';
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || generation != generation_) return false;
    append_locked(item, wake);
  }
  // Called after the lock is released, since a callback that used the outbox would otherwise
  // deadlock on mu_.
  if (wake && wake_) wake_();
  return true;
}

bool Outbox::push_event(std::string_view event, std::string_view payload_json) {
  if (!is_valid_json(payload_json)) {
    std::fprintf(stderr, "kestrun: event %.*s: dropped a payload that is not JSON\n",
                 int(event.size()), event.data());
    return false;
  }
  std::string item = "[1,";
  // Invalid UTF-8 in the name is replaced instead of making dump throw.
  item += nlohmann::json(std::string(event))
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  item += ',';
  item += payload_json;
  item += ']';
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    append_locked(item, wake);
  }
  if (wake && wake_) wake_();
  return true;
}

std::string Outbox::take_batch() {
  std::string batch;
  {
    std::lock_guard lock(mu_);
    if (batches_.empty()) {
      scheduled_ = false;
      return {};
    }
    batch = std::move(batches_.front());
    batches_.pop_front();
  }
  batch += ']';
  return batch;
}

size_t Outbox::queued_bytes() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // Leaves out the opening bracket; separating commas count.
  for (const auto& b : batches_) n += b.size() - 1;
  return n;
}

}  // namespace kestrun::shell
