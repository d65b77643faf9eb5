// The sub-agents a turn delegates to: their lifecycle and stream frames,
// their transcripts, and the requests a client sends about them.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "json_fields.hpp"
#include "responses.hpp"

namespace standin {

class Subagents {
 public:
  // `parent_aborted` tells whether the turn that runs them was stopped.
  explicit Subagents(std::function<bool()> parent_aborted);

  // A new sub-agent `id`, with no status or transcript yet.
  void add(const std::string& id);
  // A subagent_lifecycle frame; `extra` members join its payload.
  void set_status(const std::string& id, const std::string& status, const json& extra = {});
  // Whether the sub-agent was cancelled or its turn stopped.
  bool cancelled(const std::string& id);
  // One message of a sub-agent: its own stream frames (`text` word by word
  // for an assistant), then its transcript line.
  void message(const std::string& id, const std::string& message_id, json message,
               const std::string& text);
  // A sub-agent's simulated tool call: its tool frames and the result message.
  void tool(const std::string& id, const std::string& call_id, const std::string& tool,
            const json& args, const std::string& intent, const std::string& text,
            const json& details);

  // get_subagent_messages: the transcript from a byte offset.
  Reply transcript(const json& request);
  // steer_subagent, resume_subagent or cancel_subagent; a resumed sub-agent
  // answers as `model`.
  Reply request(const std::string& type, const json& request, const std::string& model);

 private:
  struct Subagent {
    std::string status;
    std::string transcript;  // its messages, one JSON line each
    bool cancelled = false;
  };

  std::function<bool()> parent_aborted_;
  std::mutex mutex_;  // guards the two below
  std::map<std::string, Subagent> subagents_;
  long long last_timestamp_ = 0;
};

}  // namespace standin
