/*
 * Carries answers and messages back to a page as JSON text. Copies of a Resolver share one Core,
 * whose atomic flag lets only the first answer reach the callback; a Channel tags its messages
 * with its id and generation and hands them to a shared sink. Values given as JSON are dumped with
 * invalid UTF-8 replaced, because the default handler would throw instead.
 */
#include "shell/bridge/bridge.hpp"

namespace kestrun::shell {

std::optional<CallBody> CallBody::parse(std::string text) {
  // The false turns exceptions off, so bad text comes back as a discarded value. The parser only
  // reads the text, which is why it can be moved into the body afterwards.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  CallBody body(std::move(parsed));
  body.text_ = std::move(text);
  return body;
}

struct Resolver::Core {
  explicit Core(AnswerFn fn) : answer(std::move(fn)) {}
  ~Core() {
    if (!done.exchange(true) && answer) {
      answer(false, nlohmann::json(std::string(kDroppedUnanswered)).dump());
    }
  }
  AnswerFn answer;
  std::atomic<bool> done{false};
};

Resolver::Resolver(AnswerFn answer) : core_(std::make_shared<Core>(std::move(answer))) {}

bool Resolver::answer(bool ok, std::string json_text) const {
  // exchange() hands back the old flag, so of two racing threads exactly one sees false and goes
  // on. The flag is set before the callback runs: answered() can be true while the answer is still
  // being delivered.
  if (!core_ || core_->done.exchange(true)) return false;
  if (core_->answer) core_->answer(ok, std::move(json_text));
  return true;
}

bool Resolver::resolve(const nlohmann::json& value) const {
  return answer(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool Resolver::resolve_json_text(std::string json_text) const {
  return answer(true, std::move(json_text));
}

bool Resolver::reject(std::string_view message) const {
  return answer(false, nlohmann::json(std::string(message))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool Resolver::reject_json(const nlohmann::json& value) const {
  return answer(false, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool Resolver::answered() const {
  return core_ && core_->done.load();
}

bool Channel::send(const nlohmann::json& message) const {
  return send_json_text(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool Channel::send_json_text(std::string message_json) const {
  return sink_ && sink_->deliver(id_, generation_, std::move(message_json));
}

bool Channel::send_batch(const MessageBatch& batch) const {
  if (!sink_) return false;
  // An empty batch succeeds without asking the sink, so true here does not show that the page
  // still exists.
  return batch.empty() || sink_->deliver_batch(id_, generation_, batch);
}

bool ChannelSink::deliver_batch(uint64_t channel_id, uint64_t generation,
                                const MessageBatch& batch) {
  return batch.for_each([&](std::string_view message) {
    return deliver(channel_id, generation, std::string(message));
  });
}

std::optional<Channel> channel_from_arg(const Call& call, const nlohmann::json& arg) {
  if (!arg.is_object() || !call.channel_for) return std::nullopt;
  auto it = arg.find(kChannelKey);
  // A parsed 7 passes; -7, 7.0 and "7" all give nullopt.
  if (it == arg.end() || !it->is_number_unsigned()) return std::nullopt;
  return call.channel_for(it->get<uint64_t>());
}

}  // namespace kestrun::shell
