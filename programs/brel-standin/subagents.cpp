/*
 * Plays sub-agents by sending frames to the output while keeping a status, a cancel flag and a
 * transcript for each id. The turn's side calls add() first, then set_status(), message() and
 * tool(), which stream an event and store what a later reader needs. The client's side comes in
 * through transcript() and request(), possibly while a sub-agent is being played, so the map is
 * touched only under the mutex. Frames are sent with that mutex released. Each transcript is a
 * growing text of JSON lines, and clients read it by byte offset.
 */
#include "subagents.hpp"

#include <algorithm>
#include <sstream>
#include <utility>

#include "environment.hpp"
#include "output.hpp"
#include "prompt_reading.hpp"
#include "stamps.hpp"

namespace standin {

Subagents::Subagents(std::function<bool()> parent_aborted)
    : parent_aborted_(std::move(parent_aborted)) {}

// An id used again starts afresh: the assignment replaces its status, transcript and cancel flag.
void Subagents::add(const std::string& id) {
  std::lock_guard lock(mutex_);
  subagents_[id] = Subagent{};
}

void Subagents::set_status(const std::string& id, const std::string& status, const json& extra) {
  {
    std::lock_guard lock(mutex_);
    subagents_[id].status = status;
  }
  json payload{{"id", id}, {"agent", "explorador"}, {"status", status}};
  // Members of `extra` win over id, agent and status when they share a name. The default `extra`
  // is null, not an object, and adds nothing.
  if (extra.is_object()) payload.update(extra);
  output.frame(json{{"type", "subagent_lifecycle"}, {"payload", payload}});
}

bool Subagents::cancelled(const std::string& id) {
  // The parent is asked before the mutex is taken, so its callback can take locks of its own
  // without nesting them inside this one.
  if (parent_aborted_()) return true;
  std::lock_guard lock(mutex_);
  return subagents_[id].cancelled;
}

// The stored content comes from `message` and the streamed words from `text`, so for an assistant
// the caller has to pass the same words in both. For other roles `text` is not used.
void Subagents::message(const std::string& id, const std::string& message_id, json message,
                        const std::string& text) {
  // Rows of a sub-agent are keyed by their message's timestamp: each one is distinct.
  {
    std::lock_guard lock(mutex_);
    // Takes the clock, or one more than the last stamp if the clock has not moved past it. With a
    // last stamp of 1000, a clock at 1000 gives 1001 and a clock at 1005 gives 1005. The last
    // stamp is shared by all sub-agents, so two of them cannot get the same one here either.
    last_timestamp_ = std::max(last_timestamp_ + 1, now_ms());
    message["timestamp"] = last_timestamp_;
  }
  json start = message;
  // An assistant message opens empty because its text follows as deltas; another role has no
  // deltas and shows its content at once.
  if (message["role"] == "assistant") start["content"] = json::array();
  output.frame(json{{"type", "subagent_message"},
                    {"event", "start"},
                    {"subagentId", id},
                    {"messageId", message_id},
                    {"message", start}});
  if (message["role"] == "assistant") {
    for (const auto& w : words(text)) {
      if (cancelled(id)) break;
      output.frame(json{
          {"type", "subagent_message"},
          {"event", "update"},
          {"subagentId", id},
          {"messageId", message_id},
          {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", w}, {"contentIndex", 0}}}});
      pace();
    }
  }
  output.frame(json{{"type", "subagent_message"},
                    {"event", "end"},
                    {"subagentId", id},
                    {"messageId", message_id},
                    {"message", message}});
  std::lock_guard lock(mutex_);
  // transcript() splits on newlines, so each entry has to be one line of JSON with its newline at
  // the end.
  subagents_[id].transcript += compact(message) + "\n";
}

void Subagents::tool(const std::string& id, const std::string& call_id, const std::string& tool,
                     const json& args, const std::string& intent, const std::string& text,
                     const json& details) {
  output.frame(
      json{{"type", "subagent_event"},
           {"payload",
            {{"id", id}, {"event", {{"type", "tool_execution_start"}, {"intent", intent}}}}}});
  output.frame(json{{"type", "subagent_tool"},
                    {"event", "start"},
                    {"subagentId", id},
                    {"toolCallId", call_id},
                    {"toolName", tool},
                    {"args", args},
                    {"intent", intent}});
  pace();
  json content = json::array({{{"type", "text"}, {"text", text}}});
  output.frame(json{{"type", "subagent_tool"},
                    {"event", "end"},
                    {"subagentId", id},
                    {"toolCallId", call_id},
                    {"toolName", tool},
                    {"result", {{"content", content}, {"details", details}}},
                    {"isError", false}});
  // This message gets no frame of its own: clients see the tool frames live and find the result in
  // the transcript.
  json result{{"role", "toolResult"}, {"toolCallId", call_id}, {"toolName", tool},
              {"content", content},   {"details", details},    {"isError", false},
              {"timestamp", now_ms()}};
  std::lock_guard lock(mutex_);
  subagents_[id].transcript += compact(result) + "\n";
}

Reply Subagents::transcript(const json& request) {
  auto id = string_field(request, "subagentId");
  if (!id) return fail(id.error());
  // A fromByte that is absent or not an integer reads from the beginning.
  long long from = request.contains("fromByte") && request["fromByte"].is_number_integer()
                       ? request["fromByte"].get<long long>()
                       : 0;
  std::string transcript;
  {
    std::lock_guard lock(mutex_);
    auto it = subagents_.find(*id);
    if (it == subagents_.end()) {
      return fail(RequestError{"no sub-agent " + *id, "not_found"});
    }
    // Copied so that the parsing below runs without holding up a sub-agent that is still writing.
    transcript = it->second.transcript;
  }
  // The sign is tested first, as a negative number cast to an unsigned type would turn huge. With
  // 120 bytes stored, 120 is valid and gives no messages, while 121 or -1 gives everything with
  // reset set.
  bool reset = from < 0 || static_cast<std::size_t>(from) > transcript.size();
  std::size_t at = reset ? 0 : static_cast<std::size_t>(from);
  json messages = json::array();
  std::istringstream lines(transcript.substr(at));
  for (std::string line; std::getline(lines, line);) {
    // Parsing without exceptions gives a discarded value for a broken line, such as one cut by an
    // offset in its middle; it is not an object and is skipped.
    auto m = json::parse(line, nullptr, false);
    if (m.is_object()) messages.push_back(m);
  }
  return json{{"reset", reset},
              {"nextByte", transcript.size()},
              {"messages", messages},
              {"entries", json::array()}};
}

Reply Subagents::request(const std::string& type, const json& request, const std::string& model) {
  auto id_field = string_field(request, "subagentId");
  if (!id_field) return fail(id_field.error());
  const std::string& id = *id_field;
  std::string status;
  {
    std::lock_guard lock(mutex_);
    auto it = subagents_.find(id);
    if (it == subagents_.end()) {
      return fail(RequestError{"no sub-agent " + id, "not_found"});
    }
    // Copied under the same lock that sets the cancel flag, so the answer reflects the state the
    // cancel met.
    status = it->second.status;
    if (type == "cancel_subagent") it->second.cancelled = true;
  }
  bool live = status == "started" || status == "running";
  // Answered before the message field is read, since a cancel needs none.
  if (type == "cancel_subagent") return json{{"cancelled", live}};
  auto text = string_field(request, "message");
  if (!text) return fail(text.error());
  if (type == "steer_subagent") {
    if (!live) {
      return fail(RequestError{"sub-agent " + id + " is not running", "bad_state"});
    }
    std::lock_guard lock(mutex_);
    // Steering is only written to the transcript; no frame announces it.
    subagents_[id].transcript +=
        compact(json{{"role", "user"}, {"content", *text}, {"timestamp", now_ms()}}) + "\n";
    return json(nullptr);
  }
  // resume_subagent: a short exchange on the finished sub-agent.
  if (live) return fail(RequestError{"sub-agent " + id + " is still running", "bad_state"});
  // The whole exchange runs on the calling thread, so the request is answered after "completed"
  // has been sent.
  set_status(id, "running");
  message(id, id + "-r" + std::to_string(now_ms()),
          json{{"role", "user"}, {"content", {{{"type", "text"}, {"text", *text}}}}}, "");
  std::string answer = "Retomei: " + *text;
  // The final "a" keeps this id apart from the user message's even within one millisecond:
  // "s1-r5000" and "s1-r5000a".
  message(id, id + "-r" + std::to_string(now_ms()) + "a",
          json{{"role", "assistant"},
               {"content", {{{"type", "text"}, {"text", answer}}}},
               {"model", model}},
          answer);
  set_status(id, "completed");
  return json(nullptr);
}

}  // namespace standin
