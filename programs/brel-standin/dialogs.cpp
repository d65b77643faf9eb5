// Extension UI requests: the confirm dialog of a tool approval (with its
// cancel when it times out), the setTitle notice and an address to open.
#include <chrono>

#include "agent.hpp"
#include "output.hpp"

namespace standin {

// Sends a confirm dialog and waits for its answer; false when denied,
// aborted, closed or timed out.
bool Agent::confirm(const std::string& title, const std::string& message) {
  std::string id = "ui-" + std::to_string(++dialogs_);
  const int timeout_ms = 120000;
  {
    std::lock_guard lock(mutex_);
    dialog_id_ = id;
    dialog_answer_.reset();
  }
  output.frame(json{{"type", "extension_ui_request"},
                    {"id", id},
                    {"method", "confirm"},
                    {"title", title},
                    {"message", message},
                    {"timeout", timeout_ms}});
  std::unique_lock lock(mutex_);
  bool answered = changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [&] { return dialog_answer_.has_value() || abort_; });
  dialog_id_.clear();
  if (!answered || !dialog_answer_) {
    if (!abort_) {
      lock.unlock();
      output.frame(json{{"type", "extension_ui_request"},
                        {"id", "ui-" + std::to_string(++dialogs_)},
                        {"method", "cancel"},
                        {"targetId", id}});
    }
    return false;
  }
  const json& answer = *dialog_answer_;
  return flag_of(answer, "confirmed") && !flag_of(answer, "cancelled");
}

void Agent::answer_dialog(const json& frame) {
  std::lock_guard lock(mutex_);
  if (!frame.contains("id") || !frame["id"].is_string() || frame["id"] != dialog_id_) {
    diag("dialog answer for an unknown id");
    return;
  }
  dialog_answer_ = frame;
  changed_.notify_all();
}

// NOX_RPC_EMIT_TITLE=1: the session's new title as a setTitle request.
void Agent::announce_title(const std::string& title) {
  output.frame(json{{"type", "extension_ui_request"},
                    {"id", "ui-" + std::to_string(++dialogs_)},
                    {"method", "setTitle"},
                    {"title", title}});
}

// An address for the user's browser, as a sign-in step asks for one.
void Agent::ask_to_open(const std::string& address) {
  output.frame(json{{"type", "extension_ui_request"},
                    {"id", "ui-" + std::to_string(++dialogs_)},
                    {"method", "open_url"},
                    {"url", address},
                    {"launchUrl", address},
                    {"instructions", "Conclua no navegador e volte para cá."}});
}

}  // namespace standin
