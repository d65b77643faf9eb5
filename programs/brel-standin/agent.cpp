/*
 * Opens a new or resumed session, then turns each input line into a reply. A line is parsed, its
 * type is looked up in the handler table, and the handler's result is sent before any follow-up
 * work it left in after_response_. Dialog answers and well-formed side questions leave this path
 * before the lookup. The conversation runs on another thread, which shares abort_ and the dialog
 * state with this code under mutex_. At the end of input, finish must stop and join that thread
 * before the agent is destroyed.
 */
#include "agent.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "environment.hpp"
#include "output.hpp"

namespace standin {

namespace fs = std::filesystem;

// The lambda given to subagents_ only captures `this`: members declared after subagents_ do not
// exist yet while this list runs, so it must not be called before construction ends.
Agent::Agent(Options options)
    : options_(std::move(options)),
      approvals_(agent_dir() / "approval-cache.db"),
      subagents_([this] { return aborted(); }) {
  fs::path root = agent_dir() / "sessions";
  // A failed resume takes this branch and falls back to a new session, so the next branch is
  // reached only when the resume succeeded.
  if (options_.resume && !session_.resume(root, *options_.resume)) {
    diag("session not found, starting a new one: " + *options_.resume);
    session_.start_new(root, options_.cwd, !options_.no_session, session_at_first_prompt());
  } else if (options_.resume) {
    adopt_resumed_session();
  } else {
    session_.start_new(root, options_.cwd, !options_.no_session, session_at_first_prompt());
  }
  settings_["generate_image.enabled"] = json{{"value", false}, {"default", false}};
  settings_["theme"] = json{{"value", "system"}, {"default", "system"}};
}

// Reads the state the constructor settled: after a failed resume the session fields name the new
// session, and after a good one cwd may be the resumed session's folder.
json Agent::ready_frame() {
  json r;
  r["type"] = "ready";
  r["supportedProtocolVersions"] = {1, 2};
  r["maxReassembledFrameBytes"] = kMaxReassembled;
  r["version"] = kVersionLine;
  r["pid"] = ::getpid();
  r["cwd"] = options_.cwd;
  r["sessionFile"] = session_.file_json();
  r["sessionId"] = session_.id();
  return r;
}

void Agent::handle_line(const std::string& line) {
  // With exceptions off, broken JSON yields a discarded value, which is not an object and so is
  // ignored below like `[1]` or `{"type": 5}`.
  auto request = json::parse(line, nullptr, false);
  if (!request.is_object() || !request.contains("type") || !request["type"].is_string()) {
    diag("ignored an input line that is not a request object");
    return;
  }
  std::string type = request["type"];
  log_request(type, options_.no_session);
  // Wakes the turn thread waiting in ask_approval; the frame is itself an answer, so it gets no
  // reply.
  if (type == "extension_ui_response") {
    answer_dialog(request);
    return;
  }
  // A request without an id is still answered, with a null id.
  json id = request.contains("id") ? request["id"] : json(nullptr);
  // Without a string question, btw falls through to the table, where invalid_side_question answers
  // it.
  if (type == "btw" && request.contains("question") && request["question"].is_string()) {
    side_questions_.start(id, request);
    return;
  }
  // The handler finishes before the reply goes out. The callback slot is emptied before the
  // callback runs, so each callback runs once and may leave a new one.
  respond(id, type, dispatch(type, request));
  // A turn's events follow the response that accepted it.
  if (after_response_) std::exchange(after_response_, nullptr)();
}

void Agent::finish() {
  {
    // Set under the lock so that a waiter cannot check abort_, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mutex_);
    abort_ = true;
  }
  side_questions_.cancel();
  changed_.notify_all();
  // The lock is released by now: the turn thread takes mutex_ itself, so joining while holding it
  // would hang. If no turn was started there is nothing to join.
  if (turn_.joinable()) turn_.join();
  side_questions_.join();
}

// Turns an unknown type and a JSON error into failure replies, so the input loop goes on to the
// next line. Exceptions of other kinds pass through to the caller.
Reply Agent::dispatch(const std::string& type, const json& request) {
  auto handler = handlers().find(type);
  if (handler == handlers().end()) {
    return fail(RequestError{"unknown request type: " + type, "unknown_type"});
  }
  // The JSON library's own errors stop at the request that caused them.
  try {
    return (this->*handler->second)(type, request);
  } catch (const json::exception& e) {
    return fail(RequestError{std::string("bad request: ") + e.what(), "bad_request"});
  }
}

// The table is built once, on the first call, and shared afterwards. Several types may map to one
// handler, as prompt and abort_and_prompt do; the handler receives the type as its first argument
// and can tell them apart. A new request type needs an entry here, or dispatch answers
// unknown_type.
const std::map<std::string, Agent::Handler>& Agent::handlers() {
  static const std::map<std::string, Handler> table = {
      {"negotiate_protocol", &Agent::negotiate_protocol},
      {"set_subagent_subscription", &Agent::acknowledge},
      {"set_event_filter", &Agent::acknowledge},
      {"set_ask_dialog", &Agent::acknowledge},
      {"mcp_connect", &Agent::acknowledge},
      {"abort_retry", &Agent::acknowledge},
      {"auth_refresh", &Agent::acknowledge},
      {"dictation_stop", &Agent::acknowledge},
      {"get_state", &Agent::get_state},
      {"get_messages", &Agent::get_messages},
      {"get_session_stats", &Agent::get_session_stats},
      {"get_session_lease", &Agent::get_session_lease},
      {"switch_session", &Agent::switch_session},
      {"get_branch_messages", &Agent::get_branch_messages},
      {"branch", &Agent::branch},

      {"prompt", &Agent::prompt},
      {"abort_and_prompt", &Agent::prompt},
      {"steer", &Agent::steer_or_follow_up},
      {"follow_up", &Agent::steer_or_follow_up},
      {"promote_queued_message", &Agent::promote_queued_message},
      {"remove_queued_message", &Agent::remove_queued_message},
      {"abort", &Agent::abort_turn},

      {"get_available_models", &Agent::get_available_models},
      {"set_model", &Agent::set_model},
      {"get_available_thinking_levels", &Agent::get_available_thinking_levels},
      {"set_thinking_level", &Agent::set_thinking_level},
      {"get_available_commands", &Agent::get_available_commands},
      {"skills_list", &Agent::skills_list},
      {"mcp_status", &Agent::mcp_status},
      {"mcp_reconnect", &Agent::mcp_server},
      {"mcp_toggle", &Agent::mcp_server},
      {"config_list", &Agent::config_list},
      {"config_set", &Agent::config_change},
      {"config_reset", &Agent::config_change},
      {"auth_catalog", &Agent::auth_catalog},
      {"auth_check", &Agent::auth_check},
      {"speech_models", &Agent::speech_models},
      {"stats_sync", &Agent::stats_sync},
      {"auth_login_start", &Agent::not_simulated},
      {"auth_flow_input", &Agent::not_simulated},
      {"auth_flow_cancel", &Agent::not_simulated},
      {"auth_set_api_key", &Agent::not_simulated},
      {"auth_logout", &Agent::not_simulated},
      {"auth_custom_save", &Agent::not_simulated},
      {"auth_custom_remove", &Agent::not_simulated},
      {"auth_custom_test", &Agent::not_simulated},
      {"dictation_start", &Agent::not_simulated},
      {"speech_select", &Agent::not_simulated},
      {"speech_download", &Agent::not_simulated},
      {"speech_cancel", &Agent::not_simulated},
      {"speech_remove", &Agent::not_simulated},
      {"tts_preview", &Agent::not_simulated},
      {"import_preview", &Agent::not_simulated},
      {"import_apply", &Agent::not_simulated},

      {"get_subagents", &Agent::get_subagents},
      {"get_subagent_messages", &Agent::get_subagent_messages},
      {"steer_subagent", &Agent::subagent_request},
      {"resume_subagent", &Agent::subagent_request},
      {"cancel_subagent", &Agent::subagent_request},
      {"btw", &Agent::invalid_side_question},
      {"btw_cancel", &Agent::btw_cancel},
      {"get_btw_history", &Agent::get_btw_history},
      {"jobs_list", &Agent::jobs_list},
      {"job_output", &Agent::job_request},
      {"job_stdin", &Agent::job_request},
      {"job_resize", &Agent::job_request},
      {"job_kill", &Agent::job_request},
  };
  return table;
}

void Agent::adopt_resumed_session() {
  std::error_code ec;
  const std::string& folder = session_.cwd();
  // An empty model or thinking level in the session keeps the current value.
  if (!session_.model().empty()) model_ = session_.model();
  if (!session_.thinking_level().empty()) thinking_ = session_.thinking_level();
  // A session whose folder is gone keeps the folder from the options, though its model and
  // thinking level have already been taken over.
  if (folder.empty() || !fs::is_directory(folder, ec)) return;
  options_.cwd = folder;
  // Relative paths resolve against the process folder, so it has to move along with options_.cwd.
  fs::current_path(folder, ec);
}

}  // namespace standin
