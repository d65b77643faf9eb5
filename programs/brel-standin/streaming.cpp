// An assistant message streamed word by word, with an optional tool call,
// and a tool's execution frames and result message.
#include <algorithm>
#include <optional>

#include "agent.hpp"
#include "environment.hpp"
#include "identity.hpp"
#include "output.hpp"
#include "prompt_reading.hpp"
#include "stamps.hpp"

namespace standin {

// Streams one assistant message: text deltas, then an optional tool call.
json Agent::stream_assistant(const std::string& message_id, const std::string& text,
                             const json* tool_call, const std::string& stop_reason) {
  // Content starts empty because the two opening frames carry this object before any text exists.
  // The text and the tool call are added once they have been streamed, so the same object ends up
  // as the message that is stored, sent in message_end and returned.
  json message{{"role", "assistant"},
               {"content", json::array()},
               {"model", model_},
               {"provider", kProvider},
               {"timestamp", now_ms()}};
  const long long started = now_ms();
  // Stays empty when a stop arrives before the first word or the text has no words; ttft is then
  // left out of the message instead of being given as 0.
  std::optional<long long> first_token;
  output.frame(json{{"type", "message_start"}, {"messageId", message_id}, {"message", message}});
  output.frame(json{{"type", "message_update"},
                    {"messageId", message_id},
                    {"assistantMessageEvent", {{"type", "start"}, {"message", message}}}});
  std::string sent;
  for (const auto& w : words(text)) {
    // The stop is looked at before each word, so a stopped message ends on a whole word.
    if (aborted()) break;
    if (!first_token) first_token = now_ms() - started;
    // Gathers just the words that went out, so after a stop the stored text equals the sum of the
    // deltas a client has seen.
    sent += w;
    output.frame(json{
        {"type", "message_update"},
        {"messageId", message_id},
        {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", w}, {"contentIndex", 0}}}});
    pace();
  }
  // Pushed even when no word was sent: the text block then keeps index 0 and the tool call index
  // 1, as the contentIndex values in the frames say.
  message["content"].push_back(json{{"type", "text"}, {"text", sent}});
  // Read once and kept, so that a stop arriving later cannot send the tool call and still mark the
  // message as aborted.
  bool stopped = aborted();
  if (tool_call && !stopped) {
    json block = *tool_call;
    json start = block;
    // The opening frame shows the call with empty arguments. They follow as JSON text in a single
    // delta, and toolcall_end then carries the complete block.
    start["arguments"] = json::object();
    output.frame(json{{"type", "message_update"},
                      {"messageId", message_id},
                      {"assistantMessageEvent",
                       {{"type", "toolcall_start"}, {"block", start}, {"contentIndex", 1}}}});
    output.frame(json{{"type", "message_update"},
                      {"messageId", message_id},
                      {"assistantMessageEvent",
                       {{"type", "toolcall_delta"},
                        {"delta", compact(block["arguments"])},
                        {"contentIndex", 1}}}});
    output.frame(json{{"type", "message_update"},
                      {"messageId", message_id},
                      {"assistantMessageEvent",
                       {{"type", "toolcall_end"}, {"toolCall", block}, {"contentIndex", 1}}}});
    message["content"].push_back(block);
  }
  // Counted from the words sent, not from the full text. If words() gives 10 pieces and there is
  // no tool call, output is 10 and totalTokens is 40 + 10 = 50; a tool call adds 12.
  int tokens = static_cast<int>(words(sent).size()) + (tool_call ? 12 : 0);
  message["stopReason"] = stopped ? "aborted" : stop_reason;
  // Usage and timing as a real agent records them on its reply.
  const double input_cost = 40 * kInputPrice, output_cost = tokens * kOutputPrice;
  message["api"] = kApi;
  message["usage"] = {{"input", 40},
                      {"output", tokens},
                      {"cacheRead", 0},
                      {"cacheWrite", 0},
                      {"totalTokens", 40 + tokens},
                      {"cost",
                       {{"input", input_cost},
                        {"output", output_cost},
                        {"cacheRead", 0},
                        {"cacheWrite", 0},
                        {"total", input_cost + output_cost}}}};
  message["duration"] = now_ms() - started;
  if (first_token) message["ttft"] = *first_token;
  {
    // The counters and the session change under one lock, so nobody holding it sees the tokens
    // without their message. The block ends before message_end goes out, and by then the session
    // already has the message.
    std::lock_guard lock(mutex_);
    input_tokens_ += 40;
    output_tokens_ += tokens;
    session_.add_message(message);
  }
  output.frame(json{{"type", "message_end"}, {"messageId", message_id}, {"message", message}});
  // The rate frame is opt-in: the variable has to be exactly "1".
  if (env_value("NOX_RPC_EMIT_TOKEN_RATE") == "1") {
    output.frame(json{{"type", "token_rate"}, {"tokens", tokens}, {"windowMs", 1000}});
  }
  return message;
}

// Plays a call whose outcome is already known: the caller passes the finished text and details,
// and the frames present them as a run with a start, one partial update and an end.
void Agent::tool_result(const std::string& call_id, const std::string& tool, const json& args,
                        const std::string& intent, const std::string& text, const json& details,
                        bool is_error) {
  output.frame(json{{"type", "tool_execution_start"},
                    {"toolCallId", call_id},
                    {"toolName", tool},
                    {"args", args},
                    {"intent", intent}});
  pace();
  std::string partial = text.substr(0, std::min<std::size_t>(text.size(), 200));
  output.frame(
      json{{"type", "tool_execution_update"},
           {"toolCallId", call_id},
           {"partialResult",
            {{"content", {{{"type", "text"}, {"text", partial}}}}, {"details", json::object()}}}});
  // The explicit array keeps this a list holding one text block. The execution result and the
  // stored message share it, so both show the same content.
  json content = json::array({{{"type", "text"}, {"text", text}}});
  output.frame(json{{"type", "tool_execution_end"},
                    {"toolCallId", call_id},
                    {"toolName", tool},
                    {"result", {{"content", content}, {"details", details}}},
                    {"isError", is_error}});
  json message{{"role", "toolResult"}, {"toolCallId", call_id}, {"toolName", tool},
               {"content", content},   {"details", details},    {"isError", is_error},
               {"timestamp", now_ms()}};
  // Derived from the call, so call "c1" gives "tool-c1" and the start and end frames name the same
  // message.
  std::string mid = "tool-" + call_id;
  output.frame(json{{"type", "message_start"}, {"messageId", mid}, {"message", message}});
  {
    // Recorded between the two message frames, with the lock held just for the session.
    std::lock_guard lock(mutex_);
    session_.add_message(message);
  }
  output.frame(json{{"type", "message_end"}, {"messageId", mid}, {"message", message}});
}

}  // namespace standin
