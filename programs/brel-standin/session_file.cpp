/*
 * Keeps one conversation both in memory and, when persisted, as a file of JSON lines. start_new or
 * resume sets the identity and path; after that add_message and append chain entries through
 * last_id_, and rewrite replaces the header and title lines. persist_ means entries go straight to
 * the file, deferred_ that they wait in deferred_lines_ until the first message calls
 * create_deferred; the two are not true together. messages_ and entry_ids_ run in parallel, and
 * branch relies on equal indexes.
 */
#include "session_file.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <utility>

#include "identity.hpp"
#include "stamps.hpp"

namespace standin {

namespace fs = std::filesystem;

std::string project_folder(const std::string& cwd) {
  // "/srv/work/app/" becomes "--srv-work-app--": the trailing slash goes first, then the leading
  // one, then the inner ones turn into dashes. For "/" nothing is left between the markers, giving
  // "----".
  std::string s = cwd;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (!s.empty() && s.front() == '/') s.erase(0, 1);
  std::replace(s.begin(), s.end(), '/', '-');
  return "--" + s + "--";
}

void Session::start_new(const fs::path& root, const std::string& cwd, bool persist,
                        bool at_first_message) {
  // A session that never got a message is not kept when another replaces it.
  if (persist_ && messages_.empty() && !path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  id_ = uuid();
  cwd_ = cwd;
  // With `persist` false both flags end up false, and append then just hands out ids without
  // storing a line.
  persist_ = persist && !at_first_message;
  deferred_ = persist && at_first_message;
  deferred_lines_.clear();
  if (!persist) return;
  std::string stamp = iso_now();
  std::string name = stamp;
  // 2024-01-02T03:04:05.678Z gives the name 2024-01-02T03-04-05-678Z_<id>.jsonl, while the header
  // keeps the stamp unchanged. The id belongs in the name because resume searches file names for
  // it.
  std::replace(name.begin(), name.end(), ':', '-');
  std::replace(name.begin(), name.end(), '.', '-');
  path_ = root / project_folder(cwd) / (name + "_" + id_ + ".jsonl");
  header_ = json{{"type", "session"},       {"version", 3}, {"id", id_},
                 {"timestamp", stamp},      {"cwd", cwd},   {"title", nullptr},
                 {"parentSession", nullptr}};
  // rewrite creates the folder and the header line, so it comes before the appends, which just
  // open the file at its end. A deferred session skips it, and the two entries below go to
  // deferred_lines_.
  if (persist_) rewrite();
  append({{"type", "model_change"}, {"model", kModelId}, {"provider", kProvider}});
  append({{"type", "thinking_level_change"}, {"thinkingLevel", "medium"}});
}

// Collects everything in locals and assigns the members once a header is found, so a false return
// leaves the current session as it was.
bool Session::resume(const fs::path& root, const std::string& ref) {
  fs::path file;
  std::error_code ec;
  if (ref.empty()) return false;
  // A path to a file wins. Otherwise the folders directly under `root` are searched for a .jsonl
  // name containing `ref`, so part of an id is enough; with several matches the last one visited
  // is kept.
  if (fs::is_regular_file(ref, ec)) {
    file = ref;
  } else {
    for (auto& dir : fs::directory_iterator(root, ec)) {
      for (auto& f : fs::directory_iterator(dir.path(), ec)) {
        if (f.path().extension() == ".jsonl" &&
            f.path().filename().string().find(ref) != std::string::npos) {
          file = f.path();
        }
      }
    }
  }
  if (file.empty()) return false;
  // Entries are taken one line at a time, so a long session never sits in
  // memory as a whole tree while it is read.
  std::ifstream in(file);
  std::string line;
  json header, title_line;
  std::vector<std::string> messages, entry_ids;
  std::string last_id, model, thinking_level;
  while (std::getline(in, line)) {
    // Parsing without exceptions turns a broken or half-written line into a discarded value, which
    // is no object and is skipped.
    auto j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    auto type = text_of(j, "type");
    if (type == "session") {
      header = std::move(j);
      continue;
    }
    if (type == "title") {
      title_line = std::move(j);
      continue;
    }
    const bool has_id = j.contains("id") && j["id"].is_string();
    // Taken from entries of other types too, not just messages, because the next append must name
    // the last entry of the file as its parent.
    if (has_id) last_id = j["id"];
    if (type == "model_change") model = text_of(j, "model");
    if (type == "thinking_level_change") thinking_level = text_of(j, "thinkingLevel");
    // A message without an id is left out, since both lists must grow together.
    if (type == "message" && j.contains("message") && has_id) {
      messages.push_back(compact(j["message"]));
      entry_ids.push_back(j["id"]);
    }
  }
  if (!header.is_object()) return false;
  path_ = file;
  persist_ = true;
  deferred_ = false;
  deferred_lines_.clear();
  header_ = header;
  id_ = text_of(header, "id", uuid());
  cwd_ = text_of(header, "cwd");
  // The separate title line is preferred; the header's own title is the fallback.
  if (title_line.is_object() && title_line.contains("title") && title_line["title"].is_string()) {
    title_ = title_line["title"];
  } else if (header.contains("title") && header["title"].is_string()) {
    title_ = header["title"];
  }
  messages_ = std::move(messages);
  entry_ids_ = std::move(entry_ids);
  if (!last_id.empty()) last_id_ = std::move(last_id);
  model_ = std::move(model);
  thinking_level_ = std::move(thinking_level);
  return true;
}

std::string Session::add_message(const json& message) {
  // The file must exist, with the earlier entries in it, before this message is appended;
  // otherwise the message would land in deferred_lines_ with them.
  if (deferred_) create_deferred();
  messages_.push_back(compact(message));
  std::string id = append({{"type", "message"}, {"message", message}});
  entry_ids_.push_back(id);
  return id;
}

void Session::set_title(const std::string& title) {
  title_ = title;
  // While the file is deferred the title just stays in title_, and create_deferred writes it
  // through rewrite.
  if (persist_) rewrite();
}

std::string Session::append(json entry) {
  std::string id = random_hex(4);
  json e;
  e["type"] = entry["type"];
  e["id"] = id;
  // The parent is the id left by the previous append or by resume, so last_id_ may change only
  // after this line.
  e["parentId"] = last_id_.empty() ? json(nullptr) : json(last_id_);
  e["timestamp"] = iso_now();
  // Members are copied over the fields set above, so a caller's own `timestamp`, for one, would
  // replace the generated one.
  for (auto& [k, v] : entry.items()) {
    if (k != "type") e[k] = v;
  }
  last_id_ = id;
  if (persist_) {
    std::ofstream f(path_, std::ios::app | std::ios::binary);
    f << compact(e) << '\n';
  } else if (deferred_) {
    deferred_lines_.push_back(compact(e));
  }
  return id;
}

void Session::create_deferred() {
  // The flags change first, so the add_message that called this appends to the file. The kept
  // lines go in after the header in the order they were made, which keeps each parent before its
  // child.
  deferred_ = false;
  persist_ = true;
  rewrite();
  std::ofstream f(path_, std::ios::app | std::ios::binary);
  for (const auto& line : deferred_lines_) f << line << '\n';
  deferred_lines_.clear();
}

bool Session::branch(const std::string& entry_id) {
  for (std::size_t i = 0; i < entry_ids_.size(); ++i) {
    if (entry_ids_[i] != entry_id) continue;
    // Drops the named message and those after it: branching at index 2 of 5 keeps 0 and 1. Just
    // the lists in memory are cut; a file keeps its old lines and gains the summary entry.
    messages_.resize(i);
    entry_ids_.resize(i);
    append({{"type", "branch_summary"}, {"summary", "ramo anterior descartado"}});
    return true;
  }
  return false;
}

json Session::file_json() const {
  // A deferred session also answers null, as its file does not exist yet.
  return persist_ ? json(path_.string()) : json(nullptr);
}

json Session::messages() const {
  json list = json::array();
  for (const auto& m : messages_) list.push_back(json::parse(m));
  return list;
}

// The header (with a title entry before it once there is a title), written
// whole through a temporary file so readers never see half of it.
void Session::rewrite() {
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  std::string body;
  if (!title_.empty()) body += compact(json{{"type", "title"}, {"title", title_}}) + "\n";
  body += compact(header_) + "\n";
  // On the first write there is no file, the loop does not run and the body is just the header.
  // Later the old title and session lines are dropped, as fresh ones head the body, and other
  // lines are carried over byte for byte, even those that do not parse.
  std::ifstream in(path_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && (text_of(j, "type") == "session" || text_of(j, "type") == "title")) {
      continue;
    }
    body += line + "\n";
  }
  // The temporary file sits in the same folder, so the rename stays on one file system and
  // replaces the old file in a single step. The inner block closes the stream first, which flushes
  // it.
  fs::path tmp = path_;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << body;
  }
  fs::rename(tmp, path_, ec);
}

}  // namespace standin
