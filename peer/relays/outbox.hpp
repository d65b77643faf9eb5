// The sending side of one relay WebSocket: the queue of messages waiting for
// the socket, drained one write at a time. Datagrams queued while the previous
// write ran leave together as one "datagrams" message when the peer reads
// batches; one alone still goes as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "peer/async/async.hpp"
#include "peer/relays/wire.hpp"

namespace kestrun::relays {

namespace asio = boost::asio;

class Outbox {
 public:
  using Message = std::vector<std::uint8_t>;

  Outbox(async::Receiver<Message> queue, bool batches)
      : queue_(std::move(queue)), batches_(batches) {}

  // The bytes of the next write; null once the queue is closed and empty.
  // They stay valid until the next call.
  asio::awaitable<const Message*> next() {
    // (Not a conditional expression: GCC 12 mishandles co_await in one.)
    current_ = std::exchange(carried_, std::nullopt);
    if (!current_) current_ = co_await queue_.receive();
    if (!current_) co_return nullptr;
    batch_.clear();
    while (batches_) {
      auto more = queue_.try_receive();
      if (!more) break;
      if ((batch_.empty() && !batch_.add(*current_)) || !batch_.add(*more)) {
        carried_ = std::move(more);
        break;
      }
    }
    co_return batch_.empty() ? &*current_ : &batch_.bytes();
  }

 private:
  async::Receiver<Message> queue_;
  bool batches_;
  Batch batch_;
  std::optional<Message> current_;
  std::optional<Message> carried_;
};

}  // namespace kestrun::relays
