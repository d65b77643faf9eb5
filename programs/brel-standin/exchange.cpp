// One exchange of a turn: the user's message, a read of the working folder
// for context, then whatever the prompt asks for (sub-agents, a background
// job, an edit, a command) and a closing message.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "agent.hpp"
#include "environment.hpp"
#include "output.hpp"
#include "prompt_reading.hpp"
#include "stamps.hpp"
#include "working_folder.hpp"

namespace standin {

namespace fs = std::filesystem;

void Agent::run_exchange(const std::string& prompt, const json& images) {
  const int n = ++turns_;
  post_user_message(n, prompt, images);
  auto file = first_visible_file(options_.cwd);
  read_context(n, prompt, images, file);

  // Steering that came in during the read is the next thing to answer.
  if (steering_waits()) return;
  if (auto address = requested_address(prompt); address && !aborted()) ask_to_open(*address);

  const std::string lower = lower_case(prompt);
  // "subagentes:N" runs N sub-agents streaming at once (the views benchmark).
  if (auto at = lower.find("subagentes:"); at != std::string::npos && !aborted()) {
    int count = std::atoi(lower.c_str() + at + 11);
    run_parallel_subagents(n, std::clamp(count, 1, 64));
  } else if (!aborted() && (lower.find("subagente") != std::string::npos ||
                            lower.find("sub-agente") != std::string::npos)) {
    run_subagent(n, file, lower.find("terminal") != std::string::npos);
  }

  std::string closing = "Pronto.";
  // "em segundo plano" starts a scripted background job through a bash call.
  if (lower.find("em segundo plano") != std::string::npos && !aborted()) {
    start_background_job(n);
    closing = "O comando segue em segundo plano.";
  }
  if (auto name = requested_edit(prompt); name && !aborted()) edit_file(n, *name, closing);
  auto command = requested_command(prompt);
  if (command && !tool_allowed("bash")) {
    command.reset();
    closing = "A ferramenta bash não está disponível nesta conversa.";
  }
  if (command && !aborted()) run_command(n, prompt, *command, closing);
  if (!aborted()) stream_assistant("asst-" + std::to_string(n) + "-3", closing, nullptr, "stop");
}

// The prompt as the user message; the first one also titles the session.
void Agent::post_user_message(int n, const std::string& prompt, const json& images) {
  json user{{"role", "user"},
            {"content", {{{"type", "text"}, {"text", prompt}}}},
            {"timestamp", now_ms()}};
  // Images come back in the user message, as the agent records them.
  for (const auto& img : images) user["content"].push_back(img);
  std::string user_id = "user-" + std::to_string(n);
  output.frame(json{{"type", "message_start"}, {"messageId", user_id}, {"message", user}});
  bool first_turn;
  {
    std::lock_guard lock(mutex_);
    first_turn = session_.title().empty();
    session_.add_message(user);
  }
  output.frame(json{{"type", "message_end"}, {"messageId", user_id}, {"message", user}});
  if (!first_turn) return;
  std::string title = title_of(prompt);
  {
    std::lock_guard lock(mutex_);
    session_.set_title(title);
  }
  if (env_value("NOX_RPC_EMIT_TITLE") == "1") announce_title(title);
}

// The first answer: a word count and a read call on the folder's first file.
void Agent::read_context(int n, const std::string& prompt, const json& images,
                         const std::optional<fs::path>& file) {
  std::string reply =
      "Você escreveu " + std::to_string(words(prompt).size()) + " palavra(s): \"" + prompt + "\". ";
  if (!images.empty()) reply += "Recebi " + std::to_string(images.size()) + " imagem(ns). ";
  reply += file ? "Vou ler " + file->filename().string() + " para ter contexto."
                : "A pasta está vazia, então não há arquivo para ler.";
  std::string tool_id = call_id(n, "read");
  json path_arg = file ? json(file->filename().string()) : json(".");
  json read_call{{"type", "toolCall"},
                 {"id", tool_id},
                 {"name", "read"},
                 {"arguments", {{"path", path_arg}}},
                 {"intent", "Lendo o contexto"}};
  stream_assistant("asst-" + std::to_string(n) + "-1", reply, &read_call, "toolUse");
  if (aborted()) return;
  std::string text;
  json details;
  bool error = false;
  if (file) {
    // A file gone or unreadable since the listing reads as empty.
    std::string content = read_regular_file(*file).value_or(std::string());
    std::size_t size = content.size();
    if (content.size() > 4000) content.resize(4000);
    text = content;
    details = {{"path", file->string()}, {"bytes", size}, {"truncated", size > 4000}};
  } else {
    text = "no file to read in " + options_.cwd;
    details = json::object();
    error = true;
  }
  tool_result(tool_id, "read", read_call["arguments"], "Lendo o contexto", text, details, error);
}

void Agent::start_background_job(int n) {
  std::string job_id = "job-" + std::to_string(n);
  std::string tool_id = call_id(n, "job");
  const std::string command = "vigia --linhas";
  jobs_.start(job_id, command);
  tool_result(tool_id, "bash", json{{"command", command}}, "Executando em segundo plano",
              "Iniciado em segundo plano: " + job_id,
              {{"async", {{"state", "running"}, {"jobId", job_id}}}}, false);
}

// The one real change the stand-in makes: the first line of `name` in capitals.
void Agent::edit_file(int n, const std::string& name, std::string& closing) {
  std::string edit_id = call_id(n, "edit");
  fs::path target = fs::path(options_.cwd) / name;
  json edit_call{{"type", "toolCall"},
                 {"id", edit_id},
                 {"name", "edit"},
                 {"arguments", {{"path", target.string()}}},
                 {"intent", "Editando o arquivo"}};
  stream_assistant("asst-" + std::to_string(n) + "-edit", "Vou editar o arquivo. ", &edit_call,
                   "toolUse");
  if (aborted()) return;
  EditResult result = edit_first_line(target, name);
  if (result.error.empty()) {
    tool_result(edit_id, "edit", edit_call["arguments"], "Editando o arquivo", "Edited " + name,
                {{"path", target.string()}, {"diff", result.diff}}, false);
    closing = "Arquivo editado.";
  } else {
    tool_result(edit_id, "edit", edit_call["arguments"], "Editando o arquivo", result.error,
                json::object(), true);
    closing = "Não consegui editar o arquivo.";
  }
}

// A bash call, approved from the cache or by a dialog, reported instead of
// run.
void Agent::run_command(int n, const std::string& prompt, const std::string& command,
                        std::string& closing) {
  std::string bash_id = call_id(n, "bash");
  json bash_call{{"type", "toolCall"},
                 {"id", bash_id},
                 {"name", "bash"},
                 {"arguments", {{"command", command}}},
                 {"intent", "Executando um comando"}};
  stream_assistant("asst-" + std::to_string(n) + "-2", "Vou executar o comando pedido. ",
                   &bash_call, "toolUse");
  const std::string key = std::string("command") + '\0' + command;
  bool allowed = approvals_.granted(key);
  if (!allowed && !aborted()) {
    // A prompt that asks for it ("lembre", "lembrar") is offered the choice
    // to remember; the approval is kept only when that option is the answer.
    const bool offer_remember = lower_case(prompt).find("lembr") != std::string::npos;
    Approval answer = ask_approval("Allow tool: bash\n" + command,
                                   "O agente quer executar: " + command, offer_remember);
    allowed = answer != Approval::denied;
    if (answer == Approval::remembered) approvals_.grant(key, "bash");
  }
  if (aborted()) {
    // A stop while the call waited: it ends without running, as aborted.
    tool_result(bash_id, "bash", bash_call["arguments"], "Executando um comando",
                "Operation aborted", {{"aborted", true}}, true);
  } else if (allowed) {
    // A test double: it reports the command instead of running it.
    tool_result(bash_id, "bash", bash_call["arguments"], "Executando um comando",
                "(stand-in) $ " + command + "\n(nothing was run)",
                {{"exitCode", 0}, {"simulated", true}}, false);
    closing = "Comando concluído.";
  } else {
    tool_result(bash_id, "bash", bash_call["arguments"], "Executando um comando",
                "Tool call denied by the user", {{"denied", true}}, true);
    closing = "O comando foi recusado, então parei por aqui.";
  }
}

std::string Agent::call_id(int n, const std::string& what) const {
  return "call-" + run_mark_ + "-" + std::to_string(n) + "-" + what;
}

// Whether --tools (when given) lists the tool.
bool Agent::tool_allowed(const std::string& name) const {
  if (!options_.tools) return true;
  std::string list = "," + *options_.tools + ",";
  return list.find("," + name + ",") != std::string::npos;
}

}  // namespace standin
