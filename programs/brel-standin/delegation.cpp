// The turn's "task" calls: one sub-agent that looks at the folder, or many
// streaming at once.
#include "agent.hpp"
#include "environment.hpp"
#include "output.hpp"
#include "prompt_reading.hpp"
#include "working_folder.hpp"

namespace standin {

namespace fs = std::filesystem;

// A sub-agent lists the folder and (as a test double, without writing)
// reports an edit of the first file. Asked "no terminal", it also runs a
// (simulated) bash command.
void Agent::run_subagent(int n, const std::optional<fs::path>& file, bool with_bash) {
  // Turn 3 gives "sub-3", and its messages are "sub-3-u1" and "sub-3-a1".
  const std::string id = "sub-" + std::to_string(n);
  // This one id links the assistant's tool call, the start frame, the sub-agent's parentToolCallId
  // and the final result, so it is made once and reused.
  const std::string tool_id = call_id(n, "task");
  json args{{"agent", "explorador"}, {"task", "Procurar os arquivos da pasta"}};
  json task_call{{"type", "toolCall"},
                 {"id", tool_id},
                 {"name", "task"},
                 {"arguments", args},
                 {"intent", "Delegando a um sub-agente"}};
  // The message holding the call goes out first, then the start frame, then the sub-agent's own
  // frames; tool_result closes the call at the end.
  stream_assistant("asst-" + std::to_string(n) + "-task", "Vou pedir ajuda a um sub-agente. ",
                   &task_call, "toolUse");
  output.frame(json{{"type", "tool_execution_start"},
                    {"toolCallId", tool_id},
                    {"toolName", "task"},
                    {"args", args},
                    {"intent", "Delegando a um sub-agente"}});
  // Added before its first status and message, which refer to it by id.
  subagents_.add(id);
  subagents_.set_status(id, "started", {{"parentToolCallId", tool_id}, {"task", args["task"]}});
  subagents_.message(
      id, id + "-u1",
      json{{"role", "user"},
           {"content", {{{"type", "text"}, {"text", "Procurar os arquivos da pasta"}}}}},
      "");
  output.frame(json{
      {"type", "subagent_progress"},
      {"payload",
       {{"progress", {{"id", id}, {"status", "running"}, {"lastIntent", "Listando a pasta"}}}}}});
  std::string listing;
  const std::vector<std::string> names = entry_names(options_.cwd);
  // Entries a and b give "a\nb\n"; the same list supplies the count in the tool details and in the
  // closing sentence.
  for (const auto& name : names) listing += name + "\n";
  // Cancellation is asked again before each step, since it can arrive while an earlier one is
  // being sent. Later steps are then skipped, but those already reported stay.
  if (!subagents_.cancelled(id)) {
    subagents_.tool(id, call_id(n, "sub-ls"), "ls", {{"path", "."}}, "Listando a pasta", listing,
                    {{"entries", names.size()}});
  }
  if (with_bash && !subagents_.cancelled(id)) {
    // The command is only reported: the result text and the simulated flag both say that nothing
    // ran.
    subagents_.tool(id, call_id(n, "sub-bash"), "bash", {{"command", "wc -l *"}},
                    "Contando as linhas", "(stand-in) $ wc -l *\n(nothing was run)",
                    {{"exitCode", 0}, {"simulated", true}});
  }
  // Without a file there is nothing to report as edited, and the run goes straight to its closing
  // message.
  if (file && !subagents_.cancelled(id)) {
    std::string name = file->filename().string();
    subagents_.tool(id, call_id(n, "sub-edit"), "edit", {{"path", name}}, "Anotando " + name,
                    "(stand-in) edit of " + name + " reported, nothing was written",
                    {{"path", name}, {"simulated", true}});
  }
  std::string closing = "Encontrei " + std::to_string(names.size()) + " arquivo(s) na pasta.";
  if (!subagents_.cancelled(id)) {
    subagents_.message(id, id + "-a1",
                       json{{"role", "assistant"},
                            {"content", {{{"type", "text"}, {"text", closing}}}},
                            {"model", model_}},
                       closing);
  }
  // Read once into a local, so the status and the tool result agree even if a cancel arrives
  // between them. A cancel during the closing message still ends as aborted.
  bool cancelled = subagents_.cancelled(id);
  std::string status = cancelled ? "aborted" : "completed";
  subagents_.set_status(id, status);
  // A cancelled run still answers its call, with a cancel text in place of the closing one, and is
  // not flagged as an error.
  tool_result(
      tool_id, "task", args, "Delegando a um sub-agente",
      cancelled ? "Sub-agente cancelado" : closing,
      {{"progress", json::array({{{"id", id}, {"agent", "explorador"}, {"status", status}}})}},
      false);
}

// Many sub-agents at once: their frames interleave, one word of each per step.
void Agent::run_parallel_subagents(int n, int count) {
  // Unlike run_subagent, this sends no assistant message first: the call opens directly with its
  // start frame.
  const std::string tool_id = call_id(n, "tasks");
  json args{{"count", count}};
  output.frame(json{{"type", "tool_execution_start"},
                    {"toolCallId", tool_id},
                    {"toolName", "task"},
                    {"args", args},
                    {"intent", "Delegando a vários sub-agentes"}});
  const std::string text =
      "Li os arquivos da minha parte da pasta, comparei as funções com os testes e anotei o que "
      "falta cobrir, com os nomes e as linhas de cada caso que encontrei pelo caminho.";
  // Split once, as each sub-agent streams the same words.
  const auto parts = words(text);
  std::vector<std::string> ids;
  // Turn 2 with a count of 3 gives "sub-2-1", "sub-2-2" and "sub-2-3". All of them are registered
  // and started before the first word is streamed. A count of 0 leaves the list empty, and the
  // call still gets its result.
  for (int i = 0; i < count; ++i) {
    std::string id = "sub-" + std::to_string(n) + "-" + std::to_string(i + 1);
    ids.push_back(id);
    subagents_.add(id);
    subagents_.set_status(id, "started", {{"parentToolCallId", tool_id}});
    subagents_.message(
        id, id + "-u",
        json{{"role", "user"}, {"content", "Revise a parte " + std::to_string(i + 1)}}, "");
  }
  // The outer loop goes over words and the inner one over sub-agents, which is what interleaves
  // the frames. An abort is noticed between words, so a step that has begun is sent for every
  // sub-agent.
  for (std::size_t w = 0; w < parts.size() && !aborted(); ++w) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The deltas carry the same message id, ending in "-a", as the full message sent after the
      // loop, which ties the pieces to the whole.
      output.frame(json{{"type", "subagent_message"},
                        {"event", "update"},
                        {"subagentId", ids[i]},
                        {"messageId", ids[i] + "-a"},
                        {"assistantMessageEvent",
                         {{"type", "text_delta"}, {"delta", parts[w]}, {"contentIndex", 0}}}});
      // Progress goes out at steps 0, 8, 16 and so on. With three sub-agents, step 8 sends six
      // frames, a delta and a progress for each, and step 9 only three.
      if (w % 8 == 0) {
        output.frame(json{{"type", "subagent_progress"},
                          {"payload",
                           {{"progress",
                             {{"id", ids[i]},
                              {"status", "running"},
                              {"lastIntent", "Lendo a parte " + std::to_string(i + 1) + ", passo " +
                                                 std::to_string(w)}}}}}});
      }
    }
    // Called once per word and not per sub-agent, so a larger count adds frames to a step but no
    // extra pauses.
    pace();
  }
  for (const auto& id : ids) {
    // The last argument is empty here, while run_subagent passes its closing text: these words are
    // streamed by the loop above.
    subagents_.message(id, id + "-a",
                       json{{"role", "assistant"},
                            {"content", {{{"type", "text"}, {"text", text}}}},
                            {"model", model_}},
                       "");
    subagents_.set_status(id, "completed");
  }
  // One result answers the whole group, since all the sub-agents share a single parent call.
  tool_result(tool_id, "task", args, "Delegando a vários sub-agentes",
              std::to_string(count) + " sub-agentes concluíram", json::object(), false);
}

}  // namespace standin
