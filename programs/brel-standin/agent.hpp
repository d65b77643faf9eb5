// The agent of RPC mode: answers each request line of the client and runs
// the scripted conversation, a turn at a time, on a thread of its own.
//
// Its members are defined by concern: agent.cpp (lines and dispatch),
// requests_*.cpp (the answers to requests), turn.cpp and exchange.cpp (the
// conversation), streaming.cpp (message and tool frames), dialogs.cpp
// (extension UI requests) and delegation.cpp (sub-agent runs).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "approval_cache.hpp"
#include "identity.hpp"
#include "jobs.hpp"
#include "json_fields.hpp"
#include "options.hpp"
#include "responses.hpp"
#include "session_file.hpp"
#include "side_questions.hpp"
#include "stamps.hpp"
#include "subagents.hpp"

namespace standin {

class Agent {
 public:
  explicit Agent(Options options);

  // The first frame: versions, process and session.
  json ready_frame();
  // One request line from the client.
  void handle_line(const std::string& line);
  // End of input: stop the turn and wait for it.
  void finish();

 private:
  using Handler = Reply (Agent::*)(const std::string& type, const json& request);
  static const std::map<std::string, Handler>& handlers();
  Reply dispatch(const std::string& type, const json& request);
  // The process and its tools work in the resumed session's folder.
  void adopt_resumed_session();

  // requests_session.cpp: the protocol, the session and its branches.
  Reply negotiate_protocol(const std::string& type, const json& request);
  Reply acknowledge(const std::string& type, const json& request);
  Reply get_state(const std::string& type, const json& request);
  Reply get_messages(const std::string& type, const json& request);
  Reply get_session_stats(const std::string& type, const json& request);
  Reply get_session_lease(const std::string& type, const json& request);
  Reply switch_session(const std::string& type, const json& request);
  Reply get_branch_messages(const std::string& type, const json& request);
  Reply branch(const std::string& type, const json& request);

  // requests_conversation.cpp: prompts, the queue, stops and slash commands.
  Reply prompt(const std::string& type, const json& request);
  Reply steer_or_follow_up(const std::string& type, const json& request);
  Reply promote_queued_message(const std::string& type, const json& request);
  Reply remove_queued_message(const std::string& type, const json& request);
  Reply abort_turn(const std::string& type, const json& request);
  Reply slash(const std::string& command);

  // requests_catalogue.cpp: models, thinking levels, commands, settings and
  // the catalogues the stand-in answers with fixed lists.
  Reply get_available_models(const std::string& type, const json& request);
  Reply set_model(const std::string& type, const json& request);
  Reply get_available_thinking_levels(const std::string& type, const json& request);
  Reply set_thinking_level(const std::string& type, const json& request);
  Reply get_available_commands(const std::string& type, const json& request);
  Reply skills_list(const std::string& type, const json& request);
  Reply mcp_status(const std::string& type, const json& request);
  Reply mcp_server(const std::string& type, const json& request);
  Reply config_list(const std::string& type, const json& request);
  Reply config_change(const std::string& type, const json& request);
  Reply auth_catalog(const std::string& type, const json& request);
  Reply auth_check(const std::string& type, const json& request);
  Reply speech_models(const std::string& type, const json& request);
  Reply stats_sync(const std::string& type, const json& request);
  Reply not_simulated(const std::string& type, const json& request);
  json model_json(const std::string& id) const;

  // requests_background.cpp: sub-agents, side questions and jobs.
  Reply get_subagents(const std::string& type, const json& request);
  Reply get_subagent_messages(const std::string& type, const json& request);
  Reply subagent_request(const std::string& type, const json& request);
  Reply invalid_side_question(const std::string& type, const json& request);
  Reply btw_cancel(const std::string& type, const json& request);
  Reply get_btw_history(const std::string& type, const json& request);
  Reply jobs_list(const std::string& type, const json& request);
  Reply job_request(const std::string& type, const json& request);

  // turn.cpp: starting, stopping and queueing turns.
  Result<void, RequestError> start_turn(const std::string& message, const std::string& behavior,
                                        json images = json::array());
  void stop_turn();
  bool aborted();
  bool steering_waits();
  void emit_queue_locked();
  void run_turn(const std::string& first, json images = json::array());

  // exchange.cpp: one prompt answered, step by step.
  void run_exchange(const std::string& prompt, const json& images = json::array());
  void post_user_message(int n, const std::string& prompt, const json& images);
  void read_context(int n, const std::string& prompt, const json& images,
                    const std::optional<std::filesystem::path>& file);
  void start_background_job(int n);
  void edit_file(int n, const std::string& name, std::string& closing);
  void run_command(int n, const std::string& prompt, const std::string& command,
                   std::string& closing);
  bool tool_allowed(const std::string& name) const;
  // A tool call id of turn `n`: unique across runs of the agent, as a model's
  // ids are, so a resumed session or another conversation never reuses one.
  std::string call_id(int n, const std::string& what) const;

  // streaming.cpp: an assistant message and a tool call, as frames.
  json stream_assistant(const std::string& message_id, const std::string& text,
                        const json* tool_call, const std::string& stop_reason);
  void tool_result(const std::string& call_id, const std::string& tool, const json& args,
                   const std::string& intent, const std::string& text, const json& details,
                   bool is_error);

  // dialogs.cpp: extension UI requests and their answers.
  enum class Approval { denied, once, remembered };
  // A tool approval: a confirm, or with `offer_remember` a choice whose one
  // option asks to remember it.
  Approval ask_approval(const std::string& title, const std::string& message, bool offer_remember);
  void answer_dialog(const json& frame);
  void announce_title(const std::string& title);
  void ask_to_open(const std::string& address);

  // delegation.cpp: the turn's "task" calls.
  void run_subagent(int n, const std::optional<std::filesystem::path>& file,
                    bool with_bash = false);
  void run_parallel_subagents(int n, int count);

  Options options_;
  ApprovalCache approvals_;
  Subagents subagents_;
  SideQuestions side_questions_;
  JobTable jobs_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  Session session_;
  std::string model_ = kModelId;
  std::string thinking_ = "medium";
  json settings_ = json::object();
  std::vector<std::string> steering_, follow_up_;
  bool turn_running_ = false;
  bool abort_ = false;
  bool keep_queue_ = false;
  std::string dialog_id_;
  std::optional<json> dialog_answer_;
  long long input_tokens_ = 0, output_tokens_ = 0;
  std::atomic<int> turns_{0};
  const std::string run_mark_ = random_hex(4);  // set once, read by the turn thread only
  std::atomic<int> dialogs_{0};  // dialog ids are "ui-1", "ui-2", ... so scripts can answer them
  std::thread turn_;
  std::function<void()> after_response_;  // input thread only
};

}  // namespace standin
