// The answers to prompts, to the queue of steering and follow-up messages,
// to stops, and to slash commands.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "agent.hpp"
#include "environment.hpp"
#include "output.hpp"
#include "prompt_reading.hpp"

namespace standin {

namespace fs = std::filesystem;

Reply Agent::prompt(const std::string& type, const json& request) {
  if (type == "abort_and_prompt") {
    // The running turn ends before the new prompt starts, or the
    // prompt would find it still running and be refused.
    {
      std::lock_guard lock(mutex_);
      keep_queue_ = true;
    }
    stop_turn();
    if (turn_.joinable()) turn_.join();
  }
  auto message = string_field(request, "message");
  if (!message) return fail(message.error());
  // A skill runs as a turn of its own; other commands answer at once.
  if (!message->empty() && (*message)[0] == '/' && message->rfind("/skill:", 0) != 0) {
    return slash(*message);
  }
  auto started = start_turn(*message, text_of(request, "streamingBehavior"), images_of(request));
  if (!started) return fail(started.error());
  return json(nullptr);
}

// Steering goes in at the turn's next step, a follow-up after the turn; with
// no turn running either one starts a turn.
Reply Agent::steer_or_follow_up(const std::string& type, const json& request) {
  auto message = string_field(request, "message");
  if (!message) return fail(message.error());
  {
    std::lock_guard lock(mutex_);
    if (turn_running_) {
      (type == "steer" ? steering_ : follow_up_).push_back(*message);
      emit_queue_locked();
      return json(nullptr);
    }
  }
  auto started = start_turn(*message, "", images_of(request));
  if (!started) return fail(started.error());
  return json(nullptr);
}

// A queued follow-up moves forward: it becomes steering.
Reply Agent::promote_queued_message(const std::string&, const json& request) {
  auto message = string_field(request, "message");
  if (!message) return fail(message.error());
  std::lock_guard lock(mutex_);
  auto it = std::find(follow_up_.begin(), follow_up_.end(), *message);
  if (it != follow_up_.end()) {
    follow_up_.erase(it);
    steering_.push_back(*message);
  }
  emit_queue_locked();
  return json(nullptr);
}

Reply Agent::remove_queued_message(const std::string&, const json& request) {
  auto message = string_field(request, "message");
  if (!message) return fail(message.error());
  std::string queue = text_of(request, "queue", "steering");
  std::lock_guard lock(mutex_);
  auto& from = queue == "followUp" ? follow_up_ : steering_;
  auto it = std::find(from.begin(), from.end(), *message);
  bool found = it != from.end();
  if (found) from.erase(it);
  emit_queue_locked();
  return json{{"removed", found}, {"images", json::array()}};
}

Reply Agent::abort_turn(const std::string&, const json&) {
  stop_turn();
  return json(nullptr);
}

Reply Agent::slash(const std::string& command) {
  std::string text;
  if (command == "/forget-approvals") {
    int n = approvals_.clear();
    text = "Forgot " + std::to_string(n) + " remembered approval(s).";
  } else if (command.rfind("/move ", 0) == 0) {
    // A spare engine is moved into the conversation's folder before its
    // first prompt: a fresh session there.
    std::string folder = command.substr(6);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      text = "Not a folder: " + folder;
    } else if (session_.message_count() != 0) {
      text = "This session already has messages; start a new one to move.";
    } else {
      options_.cwd = folder;
      session_.start_new(agent_dir() / "sessions", folder, !options_.no_session,
                         session_at_first_prompt());
      text = "Moved to " + folder;
    }
  } else if (command == "/retry") {
    text = "Nothing to retry.";
  } else {
    text = "Unknown command: " + command;
  }
  output.frame(json{{"type", "command_output"}, {"text", text}});
  return json(nullptr);
}

}  // namespace standin
