// The command bridge's GTK-free types: a call as the page sent it, the
// resolver that answers it exactly once, IPC channels back into the page, and
// the event sink. The GTK shell and the headless runner both produce these.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kestrun::shell {

// The body of a call: a JSON value (normally the object of named arguments) or
// a raw byte string (sent by invokeRaw).
class CallBody {
 public:
  CallBody() : v_(nlohmann::json::object()) {}
  static CallBody json(nlohmann::json value) { return CallBody(std::move(value)); }
  // The page's JSON text, read as json() bodies are (the last value of a
  // repeated key wins) and kept, so that an argument whose key order or
  // repeated keys matter can be read again from what was sent; nullopt when
  // the text is no JSON.
  static std::optional<CallBody> parse(std::string text);
  static CallBody raw(std::string bytes) {
    CallBody b;
    b.v_ = Raw{std::move(bytes)};
    return b;
  }

  bool is_raw() const { return std::holds_alternative<Raw>(v_); }
  // Valid only when !is_raw().
  const nlohmann::json& value() const { return std::get<nlohmann::json>(v_); }
  // The JSON text as sent; empty when the body was built from a value.
  const std::string& text() const { return text_; }
  // Valid only when is_raw().
  const std::string& bytes() const { return std::get<Raw>(v_).bytes; }

 private:
  struct Raw {
    std::string bytes;
  };
  explicit CallBody(nlohmann::json value) : v_(std::move(value)) {}
  std::variant<nlohmann::json, Raw> v_;
  std::string text_;
};

// Answers a call exactly once, from any thread. Copies share one answer; when
// the last copy goes away unanswered, the call is rejected with
// kDroppedUnanswered so a page never waits forever.
class Resolver {
 public:
  // ok = resolved; json_text is the serialised JSON value of the answer.
  using AnswerFn = std::function<void(bool ok, std::string json_text)>;
  static constexpr std::string_view kDroppedUnanswered =
      "internal error: the command was dropped without an answer";

  Resolver() = default;
  explicit Resolver(AnswerFn answer);

  // Each returns false when the call had already been answered.
  bool resolve(const nlohmann::json& value) const;
  bool resolve_json_text(std::string json_text) const;  // already serialised JSON
  bool reject(std::string_view message) const;          // rejects with a JSON string
  bool reject_json(const nlohmann::json& value) const;

  bool answered() const;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  struct Core;
  bool answer(bool ok, std::string json_text) const;
  std::shared_ptr<Core> core_;
};

// Messages of one channel gathered to be handed over together: their JSON
// texts back to back in `text`, and where each one ends.
class MessageBatch {
 public:
  // Where the next message is written; end_message() closes it.
  std::string& text() { return text_; }
  const std::string& text() const { return text_; }
  void end_message() { ends_.push_back(text_.size()); }

  bool empty() const { return ends_.empty(); }
  std::size_t size() const { return ends_.size(); }
  void clear() {
    text_.clear();
    ends_.clear();
  }

  // Calls f with each message, oldest first, while it returns true; false
  // when f stopped it.
  template <class F>
  bool for_each(F&& f) const {
    std::size_t start = 0;
    for (std::size_t end : ends_) {
      if (!f(std::string_view(text_).substr(start, end - start))) return false;
      start = end;
    }
    return true;
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// Where channel messages go: the shell's per-webview outbox, or the headless
// runner's output. deliver() returns false when the receiving page is gone
// (reloaded or closed) so producers can stop.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual bool deliver(uint64_t channel_id, uint64_t generation, std::string message_json) = 0;
  // The messages of `batch`, in order, as if each went to deliver(), which is
  // what this does unless a sink can take them in one go; false once the page
  // is gone (the rest are dropped).
  virtual bool deliver_batch(uint64_t channel_id, uint64_t generation, const MessageBatch& batch);
};

// The sending end of an IPC channel the page passed as a command argument.
class Channel {
 public:
  Channel() = default;
  Channel(uint64_t id, uint64_t generation, std::shared_ptr<ChannelSink> sink)
      : id_(id), generation_(generation), sink_(std::move(sink)) {}

  uint64_t id() const { return id_; }
  uint64_t generation() const { return generation_; }
  bool valid() const { return sink_ != nullptr; }

  // False when the page that owns the channel is gone.
  bool send(const nlohmann::json& message) const;
  bool send_json_text(std::string message_json) const;
  // Every message of `batch` in order, as send_json_text would one by one.
  bool send_batch(const MessageBatch& batch) const;

 private:
  uint64_t id_ = 0;
  uint64_t generation_ = 0;
  std::shared_ptr<ChannelSink> sink_;
};

// Named events with a JSON payload, to one window or to all of them.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Fails, with the reason as text, when the event reaches no window.
  virtual kestrun::Result<void> emit_to(std::string_view window_label, std::string_view event,
                                        std::string payload_json) = 0;
};

// One command call as the bridge delivers it. Whoever holds it must answer it.
struct Call {
  std::string name;
  CallBody body;
  std::string window_label;  // "main", "notify", or empty when headless
  std::string origin;        // e.g. "kestrun://localhost"; empty when headless
  Resolver resolver;
  // Turns a channel id found in the arguments ({"__kestrunChannel": id}) into
  // the channel's sending end; empty when the caller cannot make channels.
  std::function<std::optional<Channel>(uint64_t id)> channel_for;
};

// The key a page uses to pass a channel as an argument.
inline constexpr std::string_view kChannelKey = "__kestrunChannel";

// The channel an argument value names ({"__kestrunChannel": id}); nullopt when
// the value is no channel or the call cannot make channels.
std::optional<Channel> channel_from_arg(const Call& call, const nlohmann::json& arg);

}  // namespace kestrun::shell
