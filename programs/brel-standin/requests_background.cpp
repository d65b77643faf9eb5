// The answers about work beside the turn: sub-agents, side questions and
// background jobs.
#include "agent.hpp"

namespace standin {

Reply Agent::get_subagents(const std::string&, const json&) {
  return json{{"subagents", json::array()}};
}

Reply Agent::get_subagent_messages(const std::string&, const json& request) {
  return subagents_.transcript(request);
}

Reply Agent::subagent_request(const std::string& type, const json& request) {
  return subagents_.request(type, request, model_);
}

// A btw with its question was answered on its own thread; one without gets
// the error of the missing question.
Reply Agent::invalid_side_question(const std::string& type, const json& request) {
  auto question = string_field(request, "question");
  if (!question) return fail(question.error());
  return fail(RequestError{"unknown request type: " + type, "unknown_type"});
}

Reply Agent::btw_cancel(const std::string&, const json&) {
  side_questions_.cancel();
  return json(nullptr);
}

Reply Agent::get_btw_history(const std::string&, const json&) {
  return side_questions_.history();
}

Reply Agent::jobs_list(const std::string&, const json&) {
  return jobs_.list();
}

Reply Agent::job_request(const std::string& type, const json& request) {
  return jobs_.request(type, request);
}

}  // namespace standin
