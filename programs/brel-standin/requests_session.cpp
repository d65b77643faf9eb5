// The answers about the protocol, the session and its branches.
#include <filesystem>
#include <system_error>

#include "agent.hpp"
#include "environment.hpp"

namespace standin {

namespace fs = std::filesystem;

// Echoes the version when it is 1 or 2. Nothing is stored here, so agreeing on a version doesn't
// change the agent's state.
Reply Agent::negotiate_protocol(const std::string&, const json& request) {
  // Tested before the conversion below: the text "2" and the number 2.0 are both refused as not
  // being integers.
  if (!request.contains("protocolVersion") || !request["protocolVersion"].is_number_integer()) {
    return fail(RequestError{"missing integer parameter `protocolVersion`", "bad_request"});
  }
  int v = request["protocolVersion"];
  if (v != 1 && v != 2) {
    return fail(RequestError{"unsupported protocol version " + std::to_string(v), ""});
  }
  return json{{"protocolVersion", v}};
}

// Requests the stand-in accepts and has nothing to do for.
Reply Agent::acknowledge(const std::string&, const json&) {
  return json(nullptr);
}

Reply Agent::get_state(const std::string&, const json&) {
  // One lock over all the fields, so the model and thinking level in one answer belong together
  // even while set_model runs on another thread.
  std::lock_guard lock(mutex_);
  return json{{"model", model_json(model_)},
              {"thinkingLevel", thinking_},
              {"sessionFile", session_.file_json()},
              {"sessionId", session_.id()},
              {"sessionName", session_.title()},
              {"isStreaming", turn_running_},
              {"messageCount", session_.message_count()}};
}

Reply Agent::get_messages(const std::string&, const json&) {
  std::lock_guard lock(mutex_);
  return json{{"messages", session_.messages()}};
}

Reply Agent::get_session_stats(const std::string&, const json&) {
  std::lock_guard lock(mutex_);
  int user = 0, assistant = 0, tools = 0;
  for (auto& m : session_.messages()) {
    auto role = text_of(m, "role");
    // The comparison adds 1 or 0.
    user += role == "user";
    assistant += role == "assistant";
    // Counted from the results, so a call that has no result yet isn't in "toolCalls". A message
    // with another role counts only in the total.
    tools += role == "toolResult";
  }
  return json{{"sessionFile", session_.file_json()},
              {"sessionId", session_.id()},
              {"userMessages", user},
              {"assistantMessages", assistant},
              {"toolCalls", tools},
              {"totalMessages", session_.message_count()},
              {"tokens",
               {{"input", input_tokens_},
                {"output", output_tokens_},
                {"total", input_tokens_ + output_tokens_}}},
              {"cost", 0}};
}

// No other process holds a session; a file that is not there is unknown.
Reply Agent::get_session_lease(const std::string&, const json& request) {
  json unknown = json::array();
  if (request.contains("sessionFiles") && request["sessionFiles"].is_array()) {
    for (auto& f : request["sessionFiles"]) {
      std::error_code ec;
      // An entry that isn't a string is returned as unknown too; testing that first keeps get()
      // from throwing. A path that can't be examined counts as not there, as exists() then gives
      // false.
      if (!f.is_string() || !fs::exists(f.get<std::string>(), ec)) unknown.push_back(f);
    }
  }
  return json{{"held", json::array()}, {"unknown", unknown}};
}

Reply Agent::switch_session(const std::string&, const json& request) {
  auto path = string_field(request, "sessionPath");
  if (!path) return fail(path.error());
  // Held from the busy test to the end, so the session is replaced and its folder adopted in one
  // step for other holders of the lock. adopt_resumed_session therefore runs with mutex_ held.
  std::lock_guard lock(mutex_);
  if (turn_running_) return fail(RequestError{"a turn is running", "busy"});
  if (!session_.resume(agent_dir() / "sessions", *path)) {
    return fail(RequestError{"no session at " + *path, "not_found"});
  }
  // Like the agent: a resumed session works in its own folder.
  adopt_resumed_session();
  return json{{"cancelled", false}};
}

Reply Agent::get_branch_messages(const std::string&, const json&) {
  std::lock_guard lock(mutex_);
  json list = json::array();
  const json messages = session_.messages();
  // `i` counts through all messages, not just the user's, because entry_ids() runs parallel to the
  // full list. For user, assistant, user, the two results take ids 0 and 2.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // A copy, so the added "entryId" stays out of the session's own messages.
    json m = messages[i];
    if (text_of(m, "role") != "user") continue;
    m["entryId"] = session_.entry_ids()[i];
    list.push_back(m);
  }
  return json{{"messages", list}};
}

// `entryId` is the kind of id that get_branch_messages adds to each user message; one the session
// can't branch at gives "not_found".
Reply Agent::branch(const std::string&, const json& request) {
  auto entry = string_field(request, "entryId");
  if (!entry) return fail(entry.error());
  std::lock_guard lock(mutex_);
  if (!session_.branch(*entry)) {
    return fail(RequestError{"no entry " + *entry, "not_found"});
  }
  return json{{"cancelled", false}};
}

}  // namespace standin
