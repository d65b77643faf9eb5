// The session file of a conversation, where the agent keeps it: a header
// line (after a title line once there is a title), then one entry a line,
// each naming the entry before it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "json_fields.hpp"

namespace standin {

// The session folder of a working folder: its path with separators as dashes.
std::string project_folder(const std::string& cwd);

class Session {
 public:
  // A new session for `cwd` under `root`, or none written at all (--no-session).
  // `at_first_message`: like agents that create the file only once the first
  // prompt arrives, it is written (with the entries kept so far) then, and
  // until then the session names no file.
  void start_new(const std::filesystem::path& root, const std::string& cwd, bool persist,
                 bool at_first_message = false);

  // Continues a stored session; false when `ref` (a path or a session id)
  // names none.
  bool resume(const std::filesystem::path& root, const std::string& ref);

  // Appends a message entry; its entry id.
  std::string add_message(const json& message);
  void set_title(const std::string& title);
  // Appends an entry of `entry`'s type and members; its entry id.
  std::string append(json entry);
  // Moves the active leaf back to the entry before `entry_id`.
  bool branch(const std::string& entry_id);

  json file_json() const;
  const std::string& id() const { return id_; }
  const std::string& cwd() const { return cwd_; }
  // The last model and thinking level the resumed file chose ("" for none).
  const std::string& model() const { return model_; }
  const std::string& thinking_level() const { return thinking_level_; }
  const std::string& title() const { return title_; }
  // The conversation so far, parsed again from its compact form.
  json messages() const;
  std::size_t message_count() const { return messages_.size(); }
  const std::vector<std::string>& entry_ids() const { return entry_ids_; }

 private:
  void rewrite();
  // The deferred file comes into being with the entries kept for it.
  void create_deferred();

  std::filesystem::path path_;
  bool persist_ = false;
  bool deferred_ = false;                    // the file waits for the first message
  std::vector<std::string> deferred_lines_;  // entries made before it
  json header_;
  std::string id_, cwd_, title_, last_id_, model_, thinking_level_;
  // Held as compact text: a long conversation stays a few hundred bytes a
  // message instead of a tree of nodes, and is parsed only when asked for.
  std::vector<std::string> messages_;
  std::vector<std::string> entry_ids_;
};

}  // namespace standin
