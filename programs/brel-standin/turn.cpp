// Turns: one agent run from a prompt to its end, with the steering and
// follow-up messages queued meanwhile, and its stop.
#include <utility>

#include "agent.hpp"
#include "output.hpp"

namespace standin {

Result<void, RequestError> Agent::start_turn(const std::string& message,
                                             const std::string& behavior, json images) {
  std::lock_guard lock(mutex_);
  if (turn_running_) {
    if (behavior == "steer") {
      steering_.push_back(message);
      emit_queue_locked();
      return {};
    }
    return fail(RequestError{"a turn is already running; send it as steer or follow_up", "busy"});
  }
  if (turn_.joinable()) turn_.join();  // the previous turn has ended
  turn_running_ = true;
  abort_ = false;
  after_response_ = [this, message, images] {
    turn_ = std::thread([this, message, images] { run_turn(message, images); });
  };
  return {};
}

void Agent::stop_turn() {
  {
    std::lock_guard lock(mutex_);
    abort_ = true;
  }
  changed_.notify_all();
}

bool Agent::aborted() {
  std::lock_guard lock(mutex_);
  return abort_;
}

bool Agent::steering_waits() {
  std::lock_guard lock(mutex_);
  return !steering_.empty();
}

void Agent::emit_queue_locked() {
  output.frame(json{{"type", "queue_update"}, {"steering", steering_}, {"followUp", follow_up_}});
}

// One agent run: the prompt, then each steering message (taken at a step's
// end) and each follow-up (taken when the previous exchange ends).
void Agent::run_turn(const std::string& first, json images) {
  output.frame(json{{"type", "agent_start"}});
  std::string prompt = first;
  bool was_aborted = false;
  while (true) {
    run_exchange(prompt, std::exchange(images, json::array()));
    std::lock_guard lock(mutex_);
    if (!abort_) {
      auto& queue = !steering_.empty() ? steering_ : follow_up_;
      if (!queue.empty()) {
        prompt = queue.front();
        queue.erase(queue.begin());
        emit_queue_locked();
        continue;
      }
    }
    // A stop drops what waited for this turn, and the queue shown empties
    // too; a stop by abort_and_prompt keeps the queue for the new turn.
    bool keep = std::exchange(keep_queue_, false);
    if (abort_ && !keep && (!steering_.empty() || !follow_up_.empty())) {
      steering_.clear();
      follow_up_.clear();
      emit_queue_locked();
    }
    // Decided under the lock: a message that comes later starts a new turn.
    was_aborted = abort_;
    turn_running_ = false;
    break;
  }
  output.frame(json{{"type", "agent_end"}, {"isTerminal", true}, {"aborted", was_aborted}});
  output.frame(json{{"type", "session_settled"}, {"sessionFile", session_.file_json()}});
}

}  // namespace standin
