// Extension UI requests: the dialog of a tool approval (with its cancel when
// it times out), the setTitle notice and an address to open.
#include <chrono>

#include "agent.hpp"
#include "output.hpp"

namespace standin {

// The options of an approval that offers to remember it; the answer is the
// chosen option's text.
constexpr const char* kAllowOnce = "Permitir";
constexpr const char* kAllowAlways = "Permitir e lembrar";
constexpr const char* kDeny = "Negar";

// Sends the approval dialog and waits for its answer; denied when refused,
// aborted, closed or timed out. Only the remembering option's answer asks to
// remember: a confirm's {confirmed: true} allows this call alone.
Agent::Approval Agent::ask_approval(const std::string& title, const std::string& message,
                                    bool offer_remember) {
  std::string id = "ui-" + std::to_string(++dialogs_);
  const int timeout_ms = 120000;
  {
    std::lock_guard lock(mutex_);
    dialog_id_ = id;
    dialog_answer_.reset();
  }
  json request{{"type", "extension_ui_request"},
               {"id", id},
               {"method", offer_remember ? "select" : "confirm"},
               {"title", title},
               {"message", message}};
  if (offer_remember) request["options"] = json::array({kAllowOnce, kAllowAlways, kDeny});
  request["timeout"] = timeout_ms;
  output.frame(request);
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
    return Approval::denied;
  }
  const json& answer = *dialog_answer_;
  if (flag_of(answer, "cancelled")) return Approval::denied;
  if (!offer_remember) return flag_of(answer, "confirmed") ? Approval::once : Approval::denied;
  const std::string value = text_of(answer, "value");
  if (value == kAllowAlways) return Approval::remembered;
  return value == kAllowOnce ? Approval::once : Approval::denied;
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
