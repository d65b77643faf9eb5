/*
 * Answers the two runs that print once and end. Both first play the prelude's delay and standard
 * error text, then write their answer to standard output and return the exit status taken from the
 * environment. The usage run walks the folders under the agent's sessions folder, reads their
 * .jsonl files line by line and adds up messages by role and output tokens.
 */
#include "one_shots.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "environment.hpp"
#include "identity.hpp"
#include "json_fields.hpp"
#include "output.hpp"
#include "stamps.hpp"

namespace standin {

namespace fs = std::filesystem;

namespace {

void one_shot_prelude() {
  if (auto ms = env_int("BREL_STANDIN_SLEEP_MS", 0); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  if (auto text = env_value("BREL_STANDIN_STDERR_TEXT")) {
    write_all(2, *text);
  }
}

}  // namespace

int run_version() {
  one_shot_prelude();
  std::string text = env_value("BREL_STANDIN_VERSION").value_or(std::string(kVersionLine) + "\n");
  // env_value reports an empty variable as unset, so the raw lookup is needed to tell "set empty",
  // which prints nothing, from "not set", which prints the version line.
  if (const char* raw = std::getenv("BREL_STANDIN_VERSION"); raw && !*raw) text.clear();
  write_all(1, text);
  return exit_code();
}

int run_usage(bool as_json) {
  one_shot_prelude();
  fs::path root = agent_dir() / "sessions";
  long long sessions = 0, user = 0, assistant = 0, output_tokens = 0;
  std::error_code ec;
  // Given an error code, the iterator of a missing folder is simply at its end instead of
  // throwing, so a fresh agent folder counts 0 sessions. A plain file beside the session folders
  // is passed over the same way below.
  for (auto& dir : fs::directory_iterator(root, ec)) {
    for (auto& f : fs::directory_iterator(dir.path(), ec)) {
      if (f.path().extension() != ".jsonl") continue;
      ++sessions;
      std::ifstream in(f.path());
      std::string line;
      while (std::getline(in, line)) {
        // With exceptions off, a line that is not valid JSON parses to a discarded value, which
        // is_object turns away.
        auto j = json::parse(line, nullptr, false);
        if (!j.is_object() || text_of(j, "type") != "message" || !j.contains("message")) continue;
        auto role = text_of(j["message"], "role");
        user += role == "user";
        if (role == "assistant") {
          ++assistant;
          // The role was found inside message, so message is an object here; contains is false
          // when usage is not one, which keeps the lookups by key valid.
          if (j["message"].contains("usage") && j["message"]["usage"].contains("output") &&
              j["message"]["usage"]["output"].is_number()) {
            output_tokens += j["message"]["usage"]["output"].get<long long>();
          }
        }
      }
    }
  }
  std::string text;
  if (as_json) {
    // The one model entry carries the whole token total, whatever model the messages name.
    json u{{"generatedAt", iso_now()},
           {"agentDir", agent_dir().string()},
           {"sessions", sessions},
           {"messages", {{"user", user}, {"assistant", assistant}}},
           {"models",
            {{{"provider", kProvider},
              {"model", kModelId},
              {"outputTokens", output_tokens},
              {"cost", 0}}}},
           {"totals", {{"outputTokens", output_tokens}, {"cost", 0}}}};
    text = u.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  } else {
    std::ostringstream s;
    s << "Usage (stand-in agent)\n"
      << "  sessions:           " << sessions << "\n"
      << "  user messages:      " << user << "\n"
      << "  assistant messages: " << assistant << "\n"
      << "  output tokens:      " << output_tokens << "\n"
      << "  cost:               $0.00\n";
    text = s.str();
  }
  write_all(1, text);
  return exit_code();
}

}  // namespace standin
