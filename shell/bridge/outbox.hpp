// One ordered outbox per webview: events and channel messages for the page are
// appended here from any thread and handed to the page in batches (one call
// per main-loop turn), because one call per message is far too slow for
// agent output.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/bridge/bridge.hpp"

namespace kestrun::shell {

class Outbox : public ChannelSink {
 public:
  // Called (outside the lock) when the outbox goes from idle to having work;
  // the shell schedules a flush on the main loop from it.
  using Wake = std::function<void()>;
  // Batches are cut at about this many bytes so one batch stays small enough
  // to parse quickly while the producer keeps writing.
  static constexpr size_t kBatchBytes = 4 << 20;

  explicit Outbox(Wake wake) : wake_(std::move(wake)) {}

  // The generation of the page now shown. Channels made for a call carry it.
  uint64_t generation() const;
  // A new page was committed: queued messages of the old page are dropped and
  // channels of earlier generations stop delivering. Returns the new one.
  uint64_t begin_page();
  // The webview is gone: everything fails from now on.
  void close();
  bool closed() const;

  // ChannelSink. False when the channel's page is no longer shown. A message
  // that is not valid JSON is dropped (and reported on stderr), never run.
  bool deliver(uint64_t channel_id, uint64_t generation, std::string message_json) override;
  // An event for whatever page is current when it is delivered.
  bool push_event(std::string_view event, std::string_view payload_json);

  // The next batch as the JSON text of an array of items ([0, channel,
  // message] or [1, event, payload]), or empty when nothing is queued.
  // After an empty result the next push wakes the flusher again.
  std::string take_batch();
  size_t queued_bytes() const;

 private:
  void append_locked(std::string_view item, bool& wake);

  Wake wake_;
  mutable std::mutex mu_;
  uint64_t generation_ = 1;
  bool closed_ = false;
  bool scheduled_ = false;
  std::deque<std::string> batches_;  // items joined by ',', oldest first
};

// True when text is one complete, valid JSON value (safe to splice into a
// JSON array).
bool is_valid_json(std::string_view text);

// The body of the function that hands a batch (its argument `batch`, the text
// of take_batch) to the page's bootstrap. The body never changes, so the page
// compiles it once: a script per batch with the items as literals left the
// compiled code and source of every batch to the page's script caches.
inline constexpr std::string_view kDeliverBody =
    "window.__KESTRUN__&&window.__KESTRUN__.__deliver(JSON.parse(batch))";

}  // namespace kestrun::shell
