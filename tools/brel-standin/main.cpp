// brel (stand-in): a small agent program that speaks the agent's RPC mode
// over standard input and output, writes session files and remembered
// approvals where the real agent does, and answers the one-shot runs. It is
// the test double of the agent road and the demo agent of development builds;
// it never touches the network and never runs the commands it is asked for.
// Asked to edit a file ("edite `name`"), it really changes that file of its
// working folder (the first line in capitals) and returns the edit's diff.
//
//   brel --version
//   brel usage [--json]
//   brel --mode rpc-ui --cwd DIR [--resume SESSION] [--no-session]... [--tools LIST]
//   brel plugin ...                  marketplaces and plugins (plugins.cpp)
//
// Test switches (environment):
//   BREL_STANDIN_VERSION=TEXT        --version prints TEXT exactly
//   BREL_STANDIN_STDERR_TEXT=TEXT    one-shot runs write TEXT to standard error
//   BREL_STANDIN_SLEEP_MS=N          one-shot runs wait N ms before answering
//   BREL_STANDIN_EXIT_CODE=N         exit status (one-shots; RPC mode at end of input)
//   BREL_STANDIN_FLOOD=N             RPC mode: after the ready frame, N lines ...
//   BREL_STANDIN_FLOOD_SIZE=S        ... of S bytes each (newline included), then exit
//   BREL_STANDIN_LONG_LINE=N         RPC mode: one line of N bytes after the ready frame
//   BREL_STANDIN_LONG_LINE_CHAR=C    ... made of the character C (default "a")
//   BREL_STANDIN_STDERR_LINES=N      RPC mode: N lines on standard error at start
//   BREL_STANDIN_IGNORE_EOF=1        RPC mode: keep running after the input ends
//   BREL_STANDIN_GRANDCHILD=FILE     RPC mode: start a process in the agent's group
//                                    that sleeps forever; its pid goes to FILE
//   BREL_STANDIN_CHUNK_BYTES=N       frames above N bytes go out as rpc_chunk pieces
//   BREL_STANDIN_DELAY_MS=N          pause between streamed deltas (demo pacing)
//
// Of the application's variables it honours NOX_CODING_AGENT_DIR and
// NOX_CONFIG_DIR (its data folder), NOX_RPC_EMIT_TITLE (setTitle dialogs)
// and NOX_RPC_EMIT_TOKEN_RATE (token_rate frames); --tools limits its tools.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Printed by --version unless a switch replaces it, and sent as `version` in the ready frame,
// where BREL_STANDIN_VERSION has no effect.
constexpr const char* kVersionLine = "brel 0.26.8-standin (stand-in agent)";
// 64 * 1024 * 1024 bytes. ready_frame announces it to the client; it is not the size at which
// frames are split, which is chunk_limit_ in Out.
constexpr std::uint64_t kMaxReassembled = 67108864;
constexpr const char* kModelId = "standin-1";
constexpr const char* kProvider = "standin";

// A variable that is set but empty counts as unset here, so callers need just one test.
// run_version has to tell the two apart and therefore asks getenv again itself.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The whole text must be a number: "250" gives 250, while "250ms" leaves `end` on the "m" and
// gives the fallback. A bad switch value thus acts like a missing one instead of stopping the
// program.
long long env_int(const char* name, long long fallback) {
  auto v = env(name);
  if (!v) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v->c_str(), &end, 10);
  return (end && *end == '\0') ? n : fallback;
}

// UTC with milliseconds and a fixed width, as in 2025-01-02T03:04:05.678Z, so the stamps sort as
// plain text. Session::start_new builds a file name from the same text after replacing the colons
// and the dot.
std::string iso_now() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives two digits for each byte, so random_hex(4) is eight characters long. The generator is
// shared by the whole process and the input thread and the turn thread both make ids, hence the
// lock around it.
std::string random_hex(std::size_t bytes) {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  static constexpr char kHex[] = "0123456789abcdef";
  // Taken after the statics are set up, which the language already makes thread-proof, and held
  // for the whole loop because each rng() call changes the generator's state.
  std::lock_guard lock(mu);
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(rng() & 0xff);
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// Cuts 32 random digits into the usual 8-4-4-4-12 layout. The digits are used as they come, with
// no bits set aside to mark a UUID version.
std::string uuid() {
  std::string h = random_hex(16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// Standard base64 with padding, used for the pieces of a split frame. Three bytes become four
// characters, and a short tail is filled up with "=": the single byte "M" gives "TQ==".
std::string base64(std::string_view in) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size is unsigned: size - 2 would wrap to a huge number for
  // inputs of zero or one byte.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  // One or two bytes are left over. The missing ones count as zero bits: with one byte left two
  // characters and "==" go out, with two bytes left three characters and one "=".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += i + 1 < in.size() ? kTable[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A member of an object when it is a string (else `fallback`); agent files
// and requests are outside input, so no lookup may throw.
std::string compact(const json& j) {
  // Yields one line, since the library escapes newlines inside strings; the session file and the
  // stored messages depend on that. Bytes that are not valid UTF-8 are replaced, because the
  // default handler would throw on them.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string text_of(const json& j, const char* key, const std::string& fallback = "") {
  if (!j.is_object()) return fallback;
  // Looked up with find, since operator[] on a const object requires the key to be there.
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only a real JSON true counts. A missing member, the number 1 or the text "true" all read as
// false, so a malformed dialog answer cannot pass for a yes.
bool flag_of(const json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// One write may take just a part of the data, as pipes do when they fill up, so the loop moves on
// by what was taken. A signal in between is retried. Other errors give false, among them a reader
// that has gone, because main ignores SIGPIPE and the call then fails instead of ending the
// process.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The agent's data folder, as the application points it out.
fs::path agent_dir() {
  // The first variable names the agent folder itself and is used as it is. The second names the
  // folder above it, so "agent" is added: with HOME=/home/ana and NOX_CONFIG_DIR=cfg the result is
  // /home/ana/cfg/agent, and an absolute value takes the place of home altogether.
  if (auto d = env("NOX_CODING_AGENT_DIR")) return *d;
  fs::path home = env("HOME").value_or("/");
  fs::path config = home / ".brel";
  if (auto c = env("NOX_CONFIG_DIR"))
    config = fs::path(*c).is_absolute() ? fs::path(*c) : home / *c;
  return config / "agent";
}

// The session folder of a working folder: its path with separators as dashes.
std::string project_folder(const std::string& cwd) {
  // For example "/home/ana/app/" loses its last and its first slash and becomes
  // "--home-ana-app--". The root folder "/" becomes "----", since the trimming loop stops at one
  // character and the next step removes that one.
  std::string s = cwd;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (!s.empty() && s.front() == '/') s.erase(0, 1);
  std::replace(s.begin(), s.end(), '/', '-');
  return "--" + s + "--";
}

// ---- Output -------------------------------------------------------------

class Out {
 public:
  // Sends one JSON value as one line. The turn thread, the side-question thread and the input
  // thread all end up here, so the lock covers the whole line, and for a split frame all of its
  // pieces, to keep frames from mixing.
  void frame(const json& j) {
    std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(mu_);
    // The newline is not counted, so a text of exactly chunk_limit_ bytes still goes out whole.
    if (text.size() <= chunk_limit_) {
      text += '\n';
      write_all(1, text.data(), text.size());
      return;
    }
    // Too big for one line: pieces the client reassembles.
    std::string id = "chunk-" + std::to_string(++chunk_seq_);
    // Rounds up. With the default limit of 1048576, a text of 2500000 bytes gives 3 pieces: two
    // full ones and a last one of 402848 bytes.
    std::size_t count = (text.size() + chunk_limit_ - 1) / chunk_limit_;
    for (std::size_t i = 0; i < count; ++i) {
      json c;
      c["type"] = "rpc_chunk";
      c["chunkId"] = id;
      c["index"] = i;
      c["count"] = count;
      // The length of the complete frame text, the same in every piece, so a client can check the
      // joined result. It is not the size of this piece.
      c["byteLength"] = text.size();
      // The cut falls at any byte, even inside a UTF-8 character; base64 keeps such a piece valid
      // JSON text. The limit applies to the raw bytes, so a piece's line is about a third longer
      // than that, plus its other members.
      c["data"] = base64(std::string_view(text).substr(i * chunk_limit_, chunk_limit_));
      std::string line = c.dump() + "\n";
      write_all(1, line.data(), line.size());
    }
  }
  // Goes around both the JSON encoding and the splitting, so that the long-line switch can put a
  // line of any length on standard output. It takes the same lock as frame.
  void raw_line(const std::string& line) {
    std::lock_guard lock(mu_);
    write_all(1, line.data(), line.size());
    write_all(1, "\n", 1);
  }
  // The lower bound keeps the division in frame away from zero. No lock is taken: run_rpc calls
  // this before the first frame and before any other thread exists.
  void set_chunk_limit(std::size_t n) { chunk_limit_ = std::max<std::size_t>(n, 64); }

 private:
  std::mutex mu_;
  std::size_t chunk_limit_ = 1 << 20;
  std::uint64_t chunk_seq_ = 0;
};

Out out;

// Diagnostics go to standard error because standard output carries the protocol, where a stray
// line would be read as a frame.
void diag(const std::string& text) {
  std::string line = "brel: " + text + "\n";
  write_all(2, line.data(), line.size());
}

// ---- Remembered approvals -----------------------------------------------

class ApprovalCache {
 public:
  // Just stores the path. Each method opens the database and closes it again, so no handle is
  // shared between the turn thread, which asks and grants, and the input thread, which clears. The
  // file comes into being with the first grant.
  explicit ApprovalCache(fs::path path) : path_(std::move(path)) {}

  // Any failure on the way, such as a missing file, a missing table or a database that will not
  // open, answers false. The worst outcome is that the user is asked once more.
  bool granted(const std::string& key) {
    std::error_code ec;
    if (!fs::exists(path_, ec)) return false;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      // SQLite can hand back a handle even when opening fails, and it has to be closed too;
      // closing a null one does nothing.
      sqlite3_close(db);
      return false;
    }
    // Another process may be holding the file for a moment; SQLite then retries for up to five
    // seconds before it reports the database as busy.
    sqlite3_busy_timeout(db, 5000);
    bool found = false;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM grants WHERE key = ?1", -1, &st, nullptr) ==
        SQLITE_OK) {
      // Keys hold a NUL byte: bound as text of that exact length.
      sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      found = sqlite3_step(st) == SQLITE_ROW;
    }
    // Must come before the close, which refuses to close a connection that still has statements.
    // Finalizing a null statement, left by a failed prepare, is harmless.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return found;
  }

  // Stores an approval. The key is the table's primary key, so a second grant of the same key
  // replaces the row and renews its time. An error is at most reported: the caller has its answer
  // already, and the approval simply is not remembered.
  void grant(const std::string& key, const std::string& tool) {
    std::error_code ec;
    // SQLite creates a missing file but not a missing folder.
    fs::create_directories(path_.parent_path(), ec);
    sqlite3* db = open_rw();
    if (!db) return;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(
            db, "INSERT OR REPLACE INTO grants (key, tool, approved_at) VALUES (?1, ?2, ?3)", -1,
            &st, nullptr) == SQLITE_OK) {
      std::string at = iso_now();
      sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, tool.data(), static_cast<int>(tool.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, at.data(), static_cast<int>(at.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE)
        diag(std::string("approval cache: ") + sqlite3_errmsg(db));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  int clear() {
    std::error_code ec;
    // Checked first because open_rw would create an empty database just to delete nothing from it.
    if (!fs::exists(path_, ec)) return 0;
    sqlite3* db = open_rw();
    if (!db) return 0;
    sqlite3_exec(db, "DELETE FROM grants", nullptr, nullptr, nullptr);
    // Counts the rows of the DELETE just run on this connection, so it has to be read before the
    // close. The /forget-approvals answer shows this number.
    int n = sqlite3_changes(db);
    sqlite3_close(db);
    return n;
  }

 private:
  // Opens the database for writing, creating the file and its table when needed. The caller owns
  // the handle and closes it; on failure the reason has already gone to standard error and the
  // result is null.
  sqlite3* open_rw() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      diag(std::string("approval cache: ") + (db ? sqlite3_errmsg(db) : "cannot open"));
      sqlite3_close(db);
      return nullptr;
    }
    // Set before the CREATE TABLE below, so that this statement waits for a lock as well.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS grants (key TEXT PRIMARY KEY, tool TEXT NOT NULL, "
                 "approved_at TEXT NOT NULL)",
                 nullptr, nullptr, nullptr);
    return db;
  }

  fs::path path_;
};

// ---- Session file -------------------------------------------------------

class Session {
 public:
  // A new session for `cwd`, or none written at all (--no-session).
  void start_new(const fs::path& root, const std::string& cwd, bool persist) {
    // A session that never got a message is not kept when another replaces it.
    if (persist_ && messages_.empty() && !path_.empty()) {
      std::error_code ec;
      // Runs while persist_ and path_ still describe the session being replaced; the lines below
      // overwrite them.
      fs::remove(path_, ec);
    }
    // The stored messages are not cleared here. Both callers, the constructor and /move, start a
    // new session only while there are none.
    id_ = uuid();
    cwd_ = cwd;
    persist_ = persist;
    // Without a file the session still lives in memory: messages and entry ids are kept, append
    // writes nothing and file_json gives null.
    if (!persist) return;
    std::string stamp = iso_now();
    std::string name = stamp;
    std::replace(name.begin(), name.end(), ':', '-');
    std::replace(name.begin(), name.end(), '.', '-');
    // The id is part of the file name, as in 2025-01-02T03-04-05-678Z_<id>.jsonl, and that is what
    // lets resume find a session by its id without opening files.
    path_ = root / project_folder(cwd) / (name + "_" + id_ + ".jsonl");
    header_ = json{{"type", "session"},       {"version", 3}, {"id", id_},
                   {"timestamp", stamp},      {"cwd", cwd},   {"title", nullptr},
                   {"parentSession", nullptr}};
    // Has to come before the entries: it creates the folder and the file with its header line,
    // while append merely opens the path and does not create folders.
    rewrite();
    // These first two entries record the starting model and thinking level. resume takes the last
    // entry of each kind, so later changes are simply appended after them.
    append({{"type", "model_change"}, {"model", kModelId}, {"provider", kProvider}});
    append({{"type", "thinking_level_change"}, {"thinkingLevel", "medium"}});
  }

  // Continues a stored session; false when `ref` (a path or a session id)
  // names none.
  bool resume(const fs::path& root, const std::string& ref) {
    fs::path file;
    std::error_code ec;
    if (ref.empty()) return false;
    // An existing path wins over the search by id. A relative path is looked up from the process's
    // current folder.
    if (fs::is_regular_file(ref, ec)) {
      file = ref;
    } else {
      for (auto& dir : fs::directory_iterator(root, ec)) {
        for (auto& f : fs::directory_iterator(dir.path(), ec)) {
          // Part of the file name is enough, usually the id after the underscore. The search does
          // not stop at a match, so with several the last one met is taken.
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
      // Parsing without exceptions gives a discarded value for a broken line, which is not an
      // object, so a half-written last line is skipped and the rest still loads.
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
      // Follows entries of every kind, not just messages, so that the next append names the file's
      // last entry as its parent.
      if (has_id) last_id = j["id"];
      if (type == "model_change") model = text_of(j, "model");
      if (type == "thinking_level_change") thinking_level = text_of(j, "thinkingLevel");
      // A message without an id is left out: the two lists must stay the same length, since an
      // index in one is used in the other.
      if (type == "message" && j.contains("message") && has_id) {
        messages.push_back(compact(j["message"]));
        entry_ids.push_back(j["id"]);
      }
    }
    // No session line means that this is not a session file, whatever its name says.
    if (!header.is_object()) return false;
    path_ = file;
    // A resumed session is written to even under --no-session; that option matters only for
    // sessions that start_new makes.
    persist_ = true;
    header_ = header;
    id_ = text_of(header, "id", uuid());
    cwd_ = text_of(header, "cwd");
    // The separate title entry goes before the header's own title, because set_title writes the
    // former and leaves the header as it was.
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

  // Adds to messages_ and entry_ids_ together, which keeps message i and entry id i a pair.
  // get_branch_messages and branch rely on it. Agent calls this with its lock held.
  std::string add_message(const json& message) {
    messages_.push_back(compact(message));
    std::string id = append({{"type", "message"}, {"message", message}});
    entry_ids_.push_back(id);
    return id;
  }

  void set_title(const std::string& title) {
    title_ = title;
    // The title line stands before the header, at the top of the file, so it cannot be appended
    // and the file is written anew.
    if (persist_) rewrite();
  }

  // Gives the entry an id of eight hex digits and links it to the entry before it through
  // parentId, null for the very first. The id and the link are made even when nothing is written.
  // Returns the id.
  std::string append(json entry) {
    std::string id = random_hex(4);
    json e;
    e["type"] = entry["type"];
    e["id"] = id;
    e["parentId"] = last_id_.empty() ? json(nullptr) : json(last_id_);
    e["timestamp"] = iso_now();
    // The remaining members follow type, id, parentId and timestamp, and the ordered JSON type
    // keeps them in that order in the file.
    for (auto& [k, v] : entry.items()) {
      if (k != "type") e[k] = v;
    }
    last_id_ = id;
    if (persist_) {
      // Opened afresh for each entry and closed at the end of the block. A stream kept open would
      // go on writing to the old file after rewrite has renamed a new one over it.
      std::ofstream f(path_, std::ios::app | std::ios::binary);
      f << e.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    }
    return id;
  }

  // Moves the active leaf back to the entry before `entry_id`.
  bool branch(const std::string& entry_id) {
    // The named entry goes as well. With messages u1, a1, u2, a2, branching at u2 finds i = 2 and
    // keeps u1 and a1. Just the lists in memory are cut; the file keeps its lines and gains a
    // branch_summary entry.
    for (std::size_t i = 0; i < entry_ids_.size(); ++i) {
      if (entry_ids_[i] != entry_id) continue;
      messages_.resize(i);
      entry_ids_.resize(i);
      append({{"type", "branch_summary"}, {"summary", "ramo anterior descartado"}});
      return true;
    }
    return false;
  }

  // Null tells the client that this session has no file.
  json file_json() const { return persist_ ? json(path_.string()) : json(nullptr); }
  const std::string& id() const { return id_; }
  const std::string& cwd() const { return cwd_; }
  // The last model and thinking level the resumed file chose ("" for none).
  const std::string& model() const { return model_; }
  const std::string& thinking_level() const { return thinking_level_; }
  const std::string& title() const { return title_; }
  // The conversation so far, parsed again from its compact form.
  json messages() const {
    // Builds a new array and parses every message on each call, so callers that need it more than
    // once keep the result. The texts were produced by compact, so they parse again.
    json list = json::array();
    for (const auto& m : messages_) list.push_back(json::parse(m));
    return list;
  }
  std::size_t message_count() const { return messages_.size(); }
  // Index i here belongs to index i of messages().
  const std::vector<std::string>& entry_ids() const { return entry_ids_; }

 private:
  // The header (with a title entry before it once there is a title),
  // written whole through a temporary file so readers never see half of it.
  void rewrite() {
    // Also makes the folder for a session that has no file yet; in that case the copy loop below
    // finds nothing to read and the result is the header alone.
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    std::string body;
    if (!title_.empty()) body += json{{"type", "title"}, {"title", title_}}.dump() + "\n";
    body += header_.dump() + "\n";
    std::ifstream in(path_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      auto j = json::parse(line, nullptr, false);
      // The old header and title are dropped because fresh ones were put in front above. Every
      // other line is copied as it stands, including one that does not parse.
      if (j.is_object() && (text_of(j, "type") == "session" || text_of(j, "type") == "title")) {
        continue;
      }
      body += line + "\n";
    }
    fs::path tmp = path_;
    tmp += ".tmp";
    {
      // The inner block closes the stream, which flushes it, before the rename makes the file
      // visible under its real name.
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << body;
    }
    fs::rename(tmp, path_, ec);
  }

  fs::path path_;
  // False until a session is started or resumed, so the first start_new has no older file to
  // remove.
  bool persist_ = false;
  // Kept as it was read, so a rewrite returns members of the header that this program does not
  // know.
  json header_;
  // last_id_ is the parent of the next entry, and an empty title_ means that no title has been
  // given yet.
  std::string id_, cwd_, title_, last_id_, model_, thinking_level_;
  // Held as compact text: a long conversation stays a few hundred bytes a
  // message instead of a tree of nodes, and is parsed only when asked for.
  std::vector<std::string> messages_;
  // One id for each element of messages_, in the same order; the two are extended and cut
  // together.
  std::vector<std::string> entry_ids_;
};

// ---- The RPC agent ------------------------------------------------------

struct Options {
  // The folder the tools work in. It changes during the run when a session is resumed or /move is
  // used.
  std::string cwd;
  // Absent means a new session. An empty text is a reference that resume rejects, after which a
  // new session starts with a diagnostic.
  std::optional<std::string> resume;
  bool no_session = false;
  // Tool names separated by commas, without spaces; absent means no limit. tool_allowed reads it.
  std::optional<std::string> tools;
};

// A background job of the scripted agent.
struct Job {
  std::string id;
  std::string command;
  // Becomes "cancelled" when job_kill stops the job; nothing else ends one.
  std::string status = "running";
  long long started_at = 0;
  long long ended_at = 0;
  std::string output;    // what is still kept
  // Offsets given to the client count from the job's first byte, so offset X lies at output[X -
  // base], and base + output.size() is the total ever written.
  std::size_t base = 0;  // bytes dropped before `output`
  std::string input;     // an input line not ended yet
};

class Agent {
 public:
  // Ends with a usable session in every case: the resumed one, a new one after a failed resume, or
  // a new one. No lock is needed, because no other thread exists yet.
  explicit Agent(Options opt)
      : opt_(std::move(opt)), approvals_(agent_dir() / "approval-cache.db") {
    delay_ = std::chrono::milliseconds(env_int("BREL_STANDIN_DELAY_MS", 0));
    fs::path root = agent_dir() / "sessions";
    if (opt_.resume && !session_.resume(root, *opt_.resume)) {
      diag("session not found, starting a new one: " + *opt_.resume);
      session_.start_new(root, opt_.cwd, !opt_.no_session);
    } else if (opt_.resume) {
      // Done just for a session that was really found, as it takes over that session's folder,
      // model and thinking level.
      adopt_resumed_session();
    } else {
      session_.start_new(root, opt_.cwd, !opt_.no_session);
    }
    // Each setting keeps its default beside its value so that config_reset can copy it back. The
    // settings live in memory and are not written to disk.
    settings_["generate_image.enabled"] = json{{"value", false}, {"default", false}};
    settings_["theme"] = json{{"value", "system"}, {"default", "system"}};
  }

  // Describes the agent after the constructor has run, so `cwd` and the session members are those
  // of a resumed session when there is one.
  json ready_frame() {
    json r;
    r["type"] = "ready";
    r["supportedProtocolVersions"] = {1, 2};
    r["maxReassembledFrameBytes"] = kMaxReassembled;
    r["version"] = kVersionLine;
    r["pid"] = ::getpid();
    r["cwd"] = opt_.cwd;
    r["sessionFile"] = session_.file_json();
    r["sessionId"] = session_.id();
    return r;
  }

  // One request line from the client.
  void handle_line(const std::string& line) {
    auto req = json::parse(line, nullptr, false);
    if (!req.is_object() || !req.contains("type") || !req["type"].is_string()) {
      diag("ignored an input line that is not a request object");
      return;
    }
    std::string type = req["type"];
    // An answer to a dialog wakes the waiting turn and gets no response of its own.
    if (type == "extension_ui_response") {
      answer_dialog(req);
      return;
    }
    // Any JSON value serves as an id and is sent back unchanged; a request without one gets null.
    json id = req.contains("id") ? req["id"] : json(nullptr);
    // Just a well-formed question goes this way, because its thread sends the response later. With
    // a missing question the request falls through to dispatch, which refuses it like any other
    // bad request.
    if (type == "btw" && req.contains("question") && req["question"].is_string()) {
      start_side_question(id, req);
      return;
    }
    try {
      json data = dispatch(type, req);
      respond(id, type, true, data);
    } catch (const RequestError& e) {
      respond(id, type, false, nullptr, e.what(), e.code);
    } catch (const json::exception& e) {
      respond(id, type, false, nullptr, std::string("bad request: ") + e.what(), "bad_request");
    }
    // A turn's events follow the response that accepted it.
    if (after_response_) std::exchange(after_response_, nullptr)();
  }

  // End of input: stop the turn and wait for it.
  void finish() {
    {
      std::lock_guard lock(mu_);
      abort_ = true;
      btw_cancel_ = true;
    }
    // Wakes a confirm dialog: no answer can arrive any more once the input has ended, and the join
    // below would otherwise last until the dialog times out.
    cv_.notify_all();
    // Both threads must be joined before the Agent goes away, since destroying a running
    // std::thread ends the program.
    if (turn_.joinable()) turn_.join();
    if (btw_thread_.joinable()) btw_thread_.join();
  }

 private:
  // A refusal that handle_line turns into a failed response. The text is meant for people; the
  // optional code is for the client, and an empty one is left out of the response.
  struct RequestError : std::runtime_error {
    RequestError(const std::string& what, std::string c = "")
        : std::runtime_error(what), code(std::move(c)) {}
    std::string code;
  };

  // `data` is present in failed responses too, as null. Called from the input thread and from the
  // side-question thread; Out keeps their lines apart.
  void respond(const json& id, const std::string& type, bool ok, const json& data,
               const std::string& error = "", const std::string& code = "") {
    json r;
    r["type"] = "response";
    r["id"] = id;
    r["command"] = type;
    r["success"] = ok;
    r["data"] = data;
    if (!ok) {
      r["error"] = error;
      if (!code.empty()) r["code"] = code;
    }
    out.frame(r);
  }

  // Fetches a required text parameter or ends the request with bad_request, so the branches of
  // dispatch need no checks of their own for it.
  static std::string str(const json& req, const char* key) {
    if (!req.contains(key) || !req[key].is_string()) {
      throw RequestError(std::string("missing string parameter `") + key + "`", "bad_request");
    }
    return req[key];
  }

  // For request types that are known but not played here. They get the code "unsupported", where a
  // type that nobody knows gets "unknown_type" at the end of dispatch.
  [[noreturn]] static void not_simulated(const std::string& type) {
    throw RequestError("not simulated by the stand-in agent: " + type, "unsupported");
  }

  // Any id other than kModelId is shown under the second name.
  json model_json(const std::string& id) const {
    return json{{"provider", kProvider},
                {"id", id},
                {"name", id == kModelId ? "Stand-in 1" : "Stand-in 2"},
                {"contextWindow", 200000},
                {"reasoning", true}};
  }

  // Answers one request: the returned value becomes the response's data, and a throw becomes a
  // failure. Branches that touch shared state take mu_ themselves. It is not recursive, so a
  // branch must let go of it before it calls something that locks, such as start_turn or
  // stop_turn.
  json dispatch(const std::string& type, const json& req) {
    if (type == "negotiate_protocol") {
      if (!req.contains("protocolVersion") || !req["protocolVersion"].is_number_integer()) {
        throw RequestError("missing integer parameter `protocolVersion`", "bad_request");
      }
      int v = req["protocolVersion"];
      // The two numbers match supportedProtocolVersions in the ready frame. The choice is checked
      // and echoed, and nothing later depends on it.
      if (v != 1 && v != 2) throw RequestError("unsupported protocol version " + std::to_string(v));
      return json{{"protocolVersion", v}};
    }
    // Accepted without any effect, so that a client which sends them during its start-up gets a
    // success.
    if (type == "set_subagent_subscription" || type == "set_event_filter" ||
        type == "set_ask_dialog" || type == "mcp_connect" || type == "abort_retry" ||
        type == "auth_refresh" || type == "dictation_stop") {
      return nullptr;
    }
    if (type == "get_state") {
      // The turn thread changes the session and the running flag, so all members of this answer
      // are read under one lock and fit together.
      std::lock_guard lock(mu_);
      return json{{"model", model_json(model_)},
                  {"thinkingLevel", thinking_},
                  {"sessionFile", session_.file_json()},
                  {"sessionId", session_.id()},
                  {"sessionName", session_.title()},
                  {"isStreaming", turn_running_},
                  {"messageCount", session_.message_count()}};
    }
    if (type == "get_messages") {
      std::lock_guard lock(mu_);
      return json{{"messages", session_.messages()}};
    }
    if (type == "get_session_stats") {
      std::lock_guard lock(mu_);
      int user = 0, assistant = 0, tools = 0;
      for (auto& m : session_.messages()) {
        auto role = text_of(m, "role");
        user += role == "user";
        assistant += role == "assistant";
        // Counts results rather than calls: a call whose turn was stopped before its result does
        // not appear in toolCalls.
        tools += role == "toolResult";
      }
      return json{{"sessionFile", session_.file_json()},
                  {"sessionId", session_.id()},
                  {"userMessages", user},
                  {"assistantMessages", assistant},
                  {"toolCalls", tools},
                  {"totalMessages", session_.message_count()},
                  {"tokens",
                   {{"input", input_tokens_},
                    {"output", output_tokens_},
                    {"total", input_tokens_ + output_tokens_}}},
                  {"cost", 0}};
    }
    if (type == "get_subagents") return json{{"subagents", json::array()}};
    if (type == "jobs_list") {
      std::lock_guard lock(mu_);
      json list = json::array();
      for (auto& [_, job] : jobs_) list.push_back(job_json(job));
      return json{{"jobs", list}};
    }
    if (type == "get_session_lease") {
      json unknown = json::array();
      if (req.contains("sessionFiles") && req["sessionFiles"].is_array()) {
        // Files that do not exist, and elements that are not text, are listed as unknown. An
        // existing file appears in neither list, as no session is ever reported as held.
        for (auto& f : req["sessionFiles"]) {
          std::error_code ec;
          if (!f.is_string() || !fs::exists(f.get<std::string>(), ec)) unknown.push_back(f);
        }
      }
      return json{{"held", json::array()}, {"unknown", unknown}};
    }
    if (type == "switch_session") {
      std::string path = str(req, "sessionPath");
      std::lock_guard lock(mu_);
      // The turn thread adds its messages to session_, so the session must not be exchanged under
      // it. The lock is kept until the new session is fully adopted.
      if (turn_running_) throw RequestError("a turn is running", "busy");
      if (!session_.resume(agent_dir() / "sessions", path)) {
        throw RequestError("no session at " + path, "not_found");
      }
      // Like the agent: a resumed session works in its own folder.
      adopt_resumed_session();
      return json{{"cancelled", false}};
    }
    if (type == "prompt" || type == "abort_and_prompt") {
      if (type == "abort_and_prompt") {
        // The running turn ends before the new prompt starts, or the
        // prompt would find it still running and be refused.
        {
          std::lock_guard lock(mu_);
          keep_queue_ = true;
        }
        // Stopping and joining happen without mu_, because the turn thread needs that lock to
        // notice the stop and to finish.
        stop_turn();
        if (turn_.joinable()) turn_.join();
      }
      std::string message = str(req, "message");
      // A skill runs as a turn of its own; other commands answer at once.
      if (!message.empty() && message[0] == '/' && message.rfind("/skill:", 0) != 0) {
        return slash(message);
      }
      // With streamingBehavior "steer" a prompt that meets a running turn is queued; any other
      // value makes start_turn refuse it as busy.
      start_turn(message, text_of(req, "streamingBehavior"), images_of(req));
      return nullptr;
    }
    if (type == "steer" || type == "follow_up") {
      // Steering goes in at the turn's next step, a follow-up after the
      // turn; with no turn running either one starts a turn.
      std::string message = str(req, "message");
      {
        // The test and the push share one lock with the end of run_turn. Either the running turn
        // still sees the message, or the turn is already over and a new one starts below.
        std::lock_guard lock(mu_);
        if (turn_running_) {
          (type == "steer" ? steering_ : follow_up_).push_back(message);
          emit_queue_locked();
          return nullptr;
        }
      }
      // Outside the block above because start_turn locks mu_ itself. No turn can slip in between,
      // since turns are started by this thread alone.
      start_turn(message, "", images_of(req));
      return nullptr;
    }
    if (type == "promote_queued_message") {
      // A queued follow-up moves forward: it becomes steering.
      std::string message = str(req, "message");
      std::lock_guard lock(mu_);
      // Queued messages have no ids and are found by their text; of two equal ones the first is
      // moved. If the turn has already taken the message nothing moves, and the client still
      // receives the present queues.
      auto it = std::find(follow_up_.begin(), follow_up_.end(), message);
      if (it != follow_up_.end()) {
        follow_up_.erase(it);
        steering_.push_back(message);
      }
      emit_queue_locked();
      return nullptr;
    }
    if (type == "remove_queued_message") {
      std::string message = str(req, "message");
      std::string queue = text_of(req, "queue", "steering");
      std::lock_guard lock(mu_);
      auto& from = queue == "followUp" ? follow_up_ : steering_;
      auto it = std::find(from.begin(), from.end(), message);
      // Noted before the erase, which makes the iterator invalid.
      bool found = it != from.end();
      if (found) from.erase(it);
      emit_queue_locked();
      return json{{"removed", found}, {"images", json::array()}};
    }
    if (type == "abort") {
      // Answers at once without waiting for the turn, which notices the flag at its next check and
      // then reports its own end.
      stop_turn();
      return nullptr;
    }
    if (type == "get_branch_messages") {
      std::lock_guard lock(mu_);
      json list = json::array();
      const json messages = session_.messages();
      for (std::size_t i = 0; i < messages.size(); ++i) {
        json m = messages[i];
        if (text_of(m, "role") != "user") continue;
        // The index counts all messages, not just those of the user, because entry_ids() runs
        // parallel to the full list. The client sends this id back in a branch request.
        m["entryId"] = session_.entry_ids()[i];
        list.push_back(m);
      }
      return json{{"messages", list}};
    }
    if (type == "branch") {
      std::string entry = str(req, "entryId");
      std::lock_guard lock(mu_);
      if (!session_.branch(entry)) throw RequestError("no entry " + entry, "not_found");
      return json{{"cancelled", false}};
    }
    if (type == "get_available_models") {
      return json{{"models", {model_json(kModelId), model_json("standin-2")}}};
    }
    if (type == "set_model") {
      std::string provider = str(req, "provider");
      std::string id = str(req, "modelId");
      if (provider != kProvider || (id != kModelId && id != "standin-2")) {
        throw RequestError("unknown model " + provider + "/" + id, "not_found");
      }
      {
        std::lock_guard lock(mu_);
        model_ = id;
        // Recorded in the session so that a later resume starts with this model.
        session_.append({{"type", "model_change"}, {"model", id}, {"provider", provider}});
      }
      // Sent after the lock is released and ahead of the response, which handle_line sends when
      // dispatch returns.
      out.frame(json{{"type", "model_changed"}, {"model", model_json(id)}});
      return model_json(id);
    }
    if (type == "get_available_thinking_levels") {
      return json{{"levels", {"off", "minimal", "low", "medium", "high", "xhigh", "max"}}};
    }
    if (type == "set_thinking_level") {
      std::string level = str(req, "level");
      // The same names as in get_available_thinking_levels above; a level added to one list has to
      // be added to the other.
      static const std::vector<std::string> kLevels = {"off",  "minimal", "low", "medium",
                                                       "high", "xhigh",   "max"};
      if (std::find(kLevels.begin(), kLevels.end(), level) == kLevels.end()) {
        throw RequestError("unknown thinking level " + level, "bad_request");
      }
      {
        std::lock_guard lock(mu_);
        thinking_ = level;
        session_.append({{"type", "thinking_level_change"}, {"thinkingLevel", level}});
      }
      out.frame(json{{"type", "thinking_level_changed"}, {"thinkingLevel", level}});
      return nullptr;
    }
    if (type == "get_subagent_messages") return subagent_messages(req);
    if (type == "steer_subagent" || type == "resume_subagent" || type == "cancel_subagent") {
      return subagent_request(type, req);
    }
    if (type == "btw") str(req, "question");  // a valid one was answered on its own thread
    if (type == "btw_cancel") {
      std::lock_guard lock(mu_);
      // The answering thread checks the flag before each word. What was sent up to then is still
      // recorded and returned as the answer.
      btw_cancel_ = true;
      return nullptr;
    }
    if (type == "get_btw_history") {
      std::lock_guard lock(mu_);
      return json{{"records", btw_}};
    }
    if (type == "job_output" || type == "job_stdin" || type == "job_resize" || type == "job_kill") {
      return job_request(type, req);
    }
    if (type == "get_available_commands") {
      return json{{"commands",
                   {{{"name", "forget-approvals"},
                     {"aliases", json::array()},
                     {"description", "Forget every remembered tool approval"},
                     {"source", "extension"}},
                    {{"name", "retry"},
                     {"aliases", json::array()},
                     {"description", "Run the last prompt again"},
                     {"source", "extension"}},
                    {{"name", "compact"},
                     {"aliases", json::array()},
                     {"description", "Compact the context"},
                     {"source", "builtin"}}}}};
    }
    if (type == "skills_list") {
      return json{
          {"skills",
           {{{"name", "revisar-pr"}, {"description", "Revisa as mudanças do ramo atual"}}}}};
    }
    if (type == "mcp_status") return json{{"servers", json::array()}};
    if (type == "mcp_reconnect" || type == "mcp_toggle") {
      throw RequestError("no MCP server named " + str(req, "name"), "not_found");
    }
    if (type == "config_list") {
      std::lock_guard lock(mu_);
      return json{{"settings", settings_}};
    }
    if (type == "config_set" || type == "config_reset") {
      std::string key = str(req, "key");
      std::lock_guard lock(mu_);
      // Checked first because operator[] on the next line would create a missing setting.
      if (!settings_.contains(key)) throw RequestError("unknown setting " + key, "not_found");
      auto& s = settings_[key];
      // config_set takes the value as it comes, without checking its type, and a missing one
      // becomes null; config_reset copies the default back.
      s["value"] = type == "config_set" ? (req.contains("value") ? req["value"] : json(nullptr))
                                        : s["default"];
      return json{{"value", s["value"]}};
    }
    if (type == "auth_catalog") {
      return json{{"providers", {{{"id", kProvider}, {"name", "Stand-in"}, {"status", "ready"}}}}};
    }
    if (type == "auth_check") {
      return json{{"providers", {{kProvider, {{"status", "ready"}}}}}, {"checkedAt", now_ms()}};
    }
    if (type == "speech_models") {
      return json{{"stt", json::array()},
                  {"tts", json::array()},
                  {"selected", {{"stt", nullptr}, {"tts", nullptr}}}};
    }
    if (type == "stats_sync") return json{{"processed", 0}};
    if (type == "auth_login_start" || type == "auth_flow_input" || type == "auth_flow_cancel" ||
        type == "auth_set_api_key" || type == "auth_logout" || type == "auth_custom_save" ||
        type == "auth_custom_remove" || type == "auth_custom_test" || type == "dictation_start" ||
        type == "speech_select" || type == "speech_download" || type == "speech_cancel" ||
        type == "speech_remove" || type == "tts_preview" || type == "import_preview" ||
        type == "import_apply") {
      // Throws, so the line after this block is reached just by types that no branch knows.
      not_simulated(type);
    }
    throw RequestError("unknown request type: " + type, "unknown_type");
  }

  // The process and its tools work in the resumed session's folder.
  void adopt_resumed_session() {
    std::error_code ec;
    const std::string& folder = session_.cwd();
    // The model and the level are taken over before the folder is looked at, so they are restored
    // even when the folder is gone. This method takes no lock: switch_session already holds mu_,
    // and the constructor does not need it.
    if (!session_.model().empty()) model_ = session_.model();
    if (!session_.thinking_level().empty()) thinking_ = session_.thinking_level();
    // With the folder missing, the agent stays in the one it had.
    if (folder.empty() || !fs::is_directory(folder, ec)) return;
    opt_.cwd = folder;
    fs::current_path(folder, ec);
  }

  // The caller holds mu_. Both queues are sent in full each time, so a client can replace its copy
  // instead of working out the change.
  void emit_queue_locked() {
    out.frame(json{{"type", "queue_update"}, {"steering", steering_}, {"followUp", follow_up_}});
  }

  // Runs a command at once, without a turn: the text goes out as a command_output frame, and the
  // response that follows carries null. Failures are told in the text too, and the request itself
  // succeeds.
  json slash(const std::string& command) {
    std::string text;
    if (command == "/forget-approvals") {
      int n = approvals_.clear();
      text = "Forgot " + std::to_string(n) + " remembered approval(s).";
    } else if (command.rfind("/move ", 0) == 0) {
      // A spare engine is moved into the conversation's folder before its
      // first prompt: a fresh session there.
      std::string folder = command.substr(6);
      std::error_code ec;
      if (!fs::is_directory(folder, ec)) {
        text = "Not a folder: " + folder;
      } else if (session_.message_count() != 0) {
        text = "This session already has messages; start a new one to move.";
      } else {
        opt_.cwd = folder;
        // The unused session of the former folder has no messages, so start_new removes its file
        // before it makes the new one.
        session_.start_new(agent_dir() / "sessions", folder, !opt_.no_session);
        text = "Moved to " + folder;
      }
    } else if (command == "/retry") {
      text = "Nothing to retry.";
    } else {
      text = "Unknown command: " + command;
    }
    out.frame(json{{"type", "command_output"}, {"text", text}});
    return nullptr;
  }

  // ---- Turns --------------------------------------------------------------

  // The images of a request, as the user message's image parts.
  static json images_of(const json& req) {
    json parts = json::array();
    if (!req.contains("images") || !req["images"].is_array()) return parts;
    for (const auto& img : req["images"]) {
      // Entries without text data are passed over instead of failing the request, and a missing
      // mimeType is taken as image/png.
      if (!img.is_object() || !img.contains("data") || !img["data"].is_string()) continue;
      parts.push_back(json{{"type", "image"},
                           {"mimeType", text_of(img, "mimeType", "image/png")},
                           {"data", img["data"]}});
    }
    return parts;
  }

  // Reserves the turn but does not start its thread: that is left to after_response_, which
  // handle_line runs once the response is out, so agent_start cannot overtake the response that
  // accepted the prompt.
  void start_turn(const std::string& message, const std::string& behavior,
                  json images = json::array()) {
    std::lock_guard lock(mu_);
    if (turn_running_) {
      if (behavior == "steer") {
        steering_.push_back(message);
        emit_queue_locked();
        return;
      }
      throw RequestError("a turn is already running; send it as steer or follow_up", "busy");
    }
    // Joining with mu_ held works just because run_turn clears turn_running_ in its last locked
    // section and takes mu_ no more after it. A lock added to the end of run_turn would block both
    // threads for good.
    if (turn_.joinable()) turn_.join();  // the previous turn has ended
    turn_running_ = true;
    // A stop stays set after its turn has ended, so it has to be cleared here or the new turn
    // would end at once.
    abort_ = false;
    // The text and the images are captured by value, since the request they came from is gone by
    // the time the thread uses them.
    after_response_ = [this, message, images] {
      turn_ = std::thread([this, message, images] { run_turn(message, images); });
    };
  }

  void stop_turn() {
    {
      std::lock_guard lock(mu_);
      abort_ = true;
    }
    // Wakes a turn that waits in confirm. Elsewhere the turn finds the flag by polling aborted()
    // between words and steps.
    cv_.notify_all();
  }

  // Takes mu_, so it must not be called by code that already holds it.
  bool aborted() {
    std::lock_guard lock(mu_);
    return abort_;
  }

  // Called without mu_, so that requests are still answered while a slow demo is streaming.
  void pace() {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
  }

  // Cuts after each space and keeps the space, so the pieces joined again are the same text: "bom
  // dia" gives "bom " and "dia". Two spaces in a row give a piece that is just a space. A UTF-8
  // character is not split, as a space byte cannot occur inside one.
  static std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
      cur += c;
      if (c == ' ') {
        out.push_back(cur);
        cur.clear();
      }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
  }

  // Streams one assistant message: text deltas, then an optional tool call.
  json stream_assistant(const std::string& message_id, const std::string& text,
                        const json* tool_call, const std::string& stop_reason) {
    // The message starts with empty content and is filled as it is sent. It is called from the
    // turn thread without mu_, which aborted() and the storing step below take for themselves.
    json message{{"role", "assistant"},
                 {"content", json::array()},
                 {"model", model_},
                 {"provider", kProvider},
                 {"timestamp", now_ms()}};
    out.frame(json{{"type", "message_start"}, {"messageId", message_id}, {"message", message}});
    out.frame(json{{"type", "message_update"},
                   {"messageId", message_id},
                   {"assistantMessageEvent", {{"type", "start"}, {"message", message}}}});
    std::string sent;
    for (const auto& w : words(text)) {
      // After a stop, `sent` holds just the words that went out, so the stored message says what
      // the client has seen.
      if (aborted()) break;
      sent += w;
      out.frame(json{
          {"type", "message_update"},
          {"messageId", message_id},
          {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", w}, {"contentIndex", 0}}}});
      pace();
    }
    message["content"].push_back(json{{"type", "text"}, {"text", sent}});
    // Read once, so that the tool call and the stop reason agree even if a stop arrives a moment
    // later.
    bool stopped = aborted();
    if (tool_call && !stopped) {
      json block = *tool_call;
      json start = block;
      // The call is announced with empty arguments; they follow as JSON text in the delta, and the
      // complete block comes with toolcall_end. It has content index 1 because the text is part 0.
      start["arguments"] = json::object();
      out.frame(json{{"type", "message_update"},
                     {"messageId", message_id},
                     {"assistantMessageEvent",
                      {{"type", "toolcall_start"}, {"block", start}, {"contentIndex", 1}}}});
      out.frame(json{{"type", "message_update"},
                     {"messageId", message_id},
                     {"assistantMessageEvent",
                      {{"type", "toolcall_delta"},
                       {"delta", block["arguments"].dump()},
                       {"contentIndex", 1}}}});
      out.frame(json{{"type", "message_update"},
                     {"messageId", message_id},
                     {"assistantMessageEvent",
                      {{"type", "toolcall_end"}, {"toolCall", block}, {"contentIndex", 1}}}});
      message["content"].push_back(block);
    }
    // A made-up but repeatable count: one for each word sent and 12 more for a tool call. "Vou
    // executar o comando pedido. " with its bash call gives 5 + 12 = 17. run_usage later adds up
    // these numbers from the files.
    int tokens = static_cast<int>(words(sent).size()) + (tool_call ? 12 : 0);
    message["stopReason"] = stopped ? "aborted" : stop_reason;
    message["usage"] = {{"input", 40}, {"output", tokens}};
    {
      std::lock_guard lock(mu_);
      input_tokens_ += 40;
      output_tokens_ += tokens;
      // Stored before message_end goes out, so a client that asks for the messages on seeing that
      // frame finds this one among them.
      session_.add_message(message);
    }
    out.frame(json{{"type", "message_end"}, {"messageId", message_id}, {"message", message}});
    if (env("NOX_RPC_EMIT_TOKEN_RATE") == "1") {
      out.frame(json{{"type", "token_rate"}, {"tokens", tokens}, {"windowMs", 1000}});
    }
    return message;
  }

  // Reports a result the caller has already worked out; nothing is executed here. The order is
  // start, one partial update, end, and then the same result as a message that is stored in the
  // session. It locks mu_ itself, so callers must not hold it.
  void tool_result(const std::string& call_id, const std::string& tool, const json& args,
                   const std::string& intent, const std::string& text, const json& details,
                   bool is_error) {
    out.frame(json{{"type", "tool_execution_start"},
                   {"toolCallId", call_id},
                   {"toolName", tool},
                   {"args", args},
                   {"intent", intent}});
    pace();
    // The update shows at most the first 200 bytes; the full text comes with the end frame.
    std::string partial = text.substr(0, std::min<std::size_t>(text.size(), 200));
    out.frame(json{
        {"type", "tool_execution_update"},
        {"toolCallId", call_id},
        {"partialResult",
         {{"content", {{{"type", "text"}, {"text", partial}}}}, {"details", json::object()}}}});
    json content = json::array({{{"type", "text"}, {"text", text}}});
    out.frame(json{{"type", "tool_execution_end"},
                   {"toolCallId", call_id},
                   {"toolName", tool},
                   {"result", {{"content", content}, {"details", details}}},
                   {"isError", is_error}});
    json message{{"role", "toolResult"}, {"toolCallId", call_id}, {"toolName", tool},
                 {"content", content},   {"details", details},    {"isError", is_error},
                 {"timestamp", now_ms()}};
    std::string mid = "tool-" + call_id;
    out.frame(json{{"type", "message_start"}, {"messageId", mid}, {"message", message}});
    {
      std::lock_guard lock(mu_);
      session_.add_message(message);
    }
    out.frame(json{{"type", "message_end"}, {"messageId", mid}, {"message", message}});
  }

  // Whether --tools (when given) lists the tool.
  bool tool_allowed(const std::string& name) const {
    if (!opt_.tools) return true;
    // The commas at both ends let whole names match: in ",read,bash," the search for ",bash,"
    // succeeds while ",ba," does not.
    std::string list = "," + *opt_.tools + ",";
    return list.find("," + name + ",") != std::string::npos;
  }

  // The first visible regular file of the working folder, by name.
  std::optional<fs::path> file_to_read() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(opt_.cwd, ec)) {
      std::string name = e.path().filename().string();
      if (!name.empty() && name[0] != '.' && e.is_regular_file(ec)) files.push_back(e.path());
    }
    if (files.empty()) return std::nullopt;
    // Folder entries come in no defined order; sorting makes the same folder give the same file in
    // each run. An empty folder, or one that cannot be read, gives no file.
    std::sort(files.begin(), files.end());
    return files.front();
  }

  // The command a prompt asks for: the text between backticks, else "ls".
  static std::optional<std::string> requested_command(const std::string& prompt) {
    std::string lower = prompt;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Plain parts of words, compared in lower case. The blank after "run" and "rode" keeps longer
    // words such as "runtime" from matching.
    static const char* kHints[] = {"bash", "comando", "command", "execute", "run ", "rode "};
    bool asks = false;
    for (const char* h : kHints) asks = asks || lower.find(h) != std::string::npos;
    if (!asks) return std::nullopt;
    auto a = prompt.find('`');
    // Without a first backtick the search for a second is skipped, as npos + 1 would wrap to 0.
    auto b = a == std::string::npos ? a : prompt.find('`', a + 1);
    // "rode `wc -l`" gives "wc -l". A single backtick, or a pair with nothing between, falls
    // through to "ls".
    if (b != std::string::npos && b > a + 1) return prompt.substr(a + 1, b - a - 1);
    return std::string("ls");
  }

  // The file a prompt asks to edit: "edite `name`" or "edit `name`".
  static std::optional<std::string> requested_edit(const std::string& prompt) {
    std::string lower = prompt;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("edite `") == std::string::npos && lower.find("edit `") == std::string::npos) {
      return std::nullopt;
    }
    // Found for certain, as the test above matched a word followed by a backtick. The name comes
    // from the first pair of backticks in the prompt.
    auto a = prompt.find('`');
    auto b = prompt.find('`', a + 1);
    // Refusing the empty name here is what allows name[0] to be read below. The check on a leading
    // dot there also covers "." and "..".
    if (b == std::string::npos || b == a + 1) return std::nullopt;
    std::string name = prompt.substr(a + 1, b - a - 1);
    // Only a file of the working folder itself.
    if (name.find('/') != std::string::npos || name[0] == '.') return std::nullopt;
    return name;
  }

  // Puts the first line of a text file in capitals and answers the unified
  // diff of the change (one hunk over the whole file), or an error text.
  struct EditResult {
    // Holds the diff on success; otherwise `error` is filled and this stays empty. Callers test
    // `error`.
    std::string diff;
    std::string error;
  };
  static EditResult edit_first_line(const fs::path& file, const std::string& shown) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {"", "cannot read " + file.string()};
    std::string content((std::istreambuf_iterator<char>(in)), {});
    in.close();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
      auto end = content.find('\n', start);
      // The last line may lack a newline; `start` then moves past the end and the loop stops. A
      // final newline adds no extra line: "um\ndois\n" gives two.
      if (end == std::string::npos) end = content.size();
      lines.push_back(content.substr(start, end - start));
      start = end + 1;
    }
    if (lines.empty()) return {"", file.string() + " is empty"};
    std::string first = lines[0];
    // A carriage return belongs to the line ending, not to the text, so it is taken off for the
    // diff and put back into the file.
    bool crlf = !first.empty() && first.back() == '\r';
    if (crlf) first.pop_back();
    std::string upper = first;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // lines[0] still includes the carriage return, so the rest begins at the newline. "ab\r\ncd"
    // becomes "AB" + "\r" + "\ncd". In the default C locale just a to z change, so the length
    // stays the same.
    std::string changed = upper + (crlf ? "\r" : "") + content.substr(lines[0].size());
    fs::path tmp = file;
    tmp += ".standin-tmp";
    {
      // Written beside the file and renamed over it, so a reader sees either the old content or
      // the new one.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << changed;
      if (!out) return {"", "cannot write " + file.string()};
    }
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) return {"", "cannot write " + file.string() + ": " + ec.message()};
    std::string count = std::to_string(lines.size());
    // Old and new have the same number of lines, so the hunk header names one count twice. For
    // "um\ndois\n" the hunk is "@@ -1,2 +1,2 @@", "-um", "+UM", " dois".
    std::string diff = "--- a/" + shown + "\n+++ b/" + shown + "\n@@ -1," + count + " +1," + count +
                       " @@\n-" + first + "\n+" + upper + "\n";
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::string line = lines[i];
      if (!line.empty() && line.back() == '\r') line.pop_back();
      diff += " " + line + "\n";
    }
    return {diff, ""};
  }

  // Sends a confirm dialog and waits for its answer; false when denied,
  // aborted, closed or timed out.
  bool confirm(const std::string& title, const std::string& message) {
    std::string id = "ui-" + std::to_string(++dialogs_);
    const int timeout_ms = 120000;
    {
      std::lock_guard lock(mu_);
      // Set before the request is sent, or a quick answer would meet answer_dialog with the id
      // still unknown. The reset drops the answer to an earlier dialog.
      dialog_id_ = id;
      dialog_answer_.reset();
    }
    out.frame(json{{"type", "extension_ui_request"},
                   {"id", id},
                   {"method", "confirm"},
                   {"title", title},
                   {"message", message},
                   {"timeout", timeout_ms}});
    std::unique_lock lock(mu_);
    // Wakes on an answer, a stop or the two-minute limit; the predicate also takes care of
    // wake-ups without a cause.
    bool answered = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return dialog_answer_.has_value() || abort_; });
    // From here on a late answer to this dialog is reported as unknown instead of being kept for
    // the next one.
    dialog_id_.clear();
    if (!answered || !dialog_answer_) {
      // Just after a timeout is the client told to withdraw the dialog. After a stop nothing is
      // sent for it.
      if (!abort_) {
        lock.unlock();
        out.frame(json{{"type", "extension_ui_request"},
                       {"id", "ui-" + std::to_string(++dialogs_)},
                       {"method", "cancel"},
                       {"targetId", id}});
      }
      return false;
    }
    const json& a = *dialog_answer_;
    // Needs a clear yes: `confirmed` must be true and `cancelled` must not be. An answer without
    // either counts as no.
    return flag_of(a, "confirmed") && !flag_of(a, "cancelled");
  }

  // Called on the input thread while confirm waits on the turn thread. The frame is kept whole,
  // and confirm judges it after waking up.
  void answer_dialog(const json& frame) {
    std::lock_guard lock(mu_);
    if (!frame.contains("id") || !frame["id"].is_string() || frame["id"] != dialog_id_) {
      diag("dialog answer for an unknown id");
      return;
    }
    dialog_answer_ = frame;
    cv_.notify_all();
  }

  // One agent run: the prompt, then each steering message (taken at a step's
  // end) and each follow-up (taken when the previous exchange ends).
  void run_turn(const std::string& first, json images = json::array()) {
    out.frame(json{{"type", "agent_start"}});
    std::string prompt = first;
    bool was_aborted = false;
    while (true) {
      // The images go with the first prompt alone; the exchange leaves an empty list for the
      // queued messages that follow.
      run_exchange(prompt, std::exchange(images, json::array()));
      std::lock_guard lock(mu_);
      if (!abort_) {
        // Steering goes before follow-ups, one message per round, so steering that arrives during
        // an exchange still overtakes older follow-ups.
        auto& queue = !steering_.empty() ? steering_ : follow_up_;
        if (!queue.empty()) {
          prompt = queue.front();
          queue.erase(queue.begin());
          emit_queue_locked();
          continue;
        }
      }
      // A stop drops what waited for this turn, and the queue shown empties
      // too; a stop by abort_and_prompt keeps the queue for the new turn.
      bool keep = std::exchange(keep_queue_, false);
      if (abort_ && !keep && (!steering_.empty() || !follow_up_.empty())) {
        steering_.clear();
        follow_up_.clear();
        emit_queue_locked();
      }
      // Decided under the lock: a message that comes later starts a new turn.
      was_aborted = abort_;
      turn_running_ = false;
      break;
    }
    // Sent without mu_. A prompt accepted at this moment joins this thread first, so these two
    // frames still come before the next agent_start.
    out.frame(json{{"type", "agent_end"}, {"isTerminal", true}, {"aborted", was_aborted}});
    out.frame(json{{"type", "session_settled"}, {"sessionFile", session_.file_json()}});
  }

  bool steering_waits() {
    std::lock_guard lock(mu_);
    return !steering_.empty();
  }

  // Plays one prompt through its scripted steps: user message, read, then sub-agents, background
  // job, edit and command as the words of the prompt ask, and a closing sentence. Each step first
  // checks for a stop. The number n ties the ids together: the third exchange uses "user-3",
  // "asst-3-1" and "call-3-read".
  void run_exchange(const std::string& prompt, const json& images = json::array()) {
    const int n = ++turns_;
    json user{{"role", "user"},
              {"content", {{{"type", "text"}, {"text", prompt}}}},
              {"timestamp", now_ms()}};
    // Images come back in the user message, as the agent records them.
    for (const auto& img : images) user["content"].push_back(img);
    std::string user_id = "user-" + std::to_string(n);
    out.frame(json{{"type", "message_start"}, {"messageId", user_id}, {"message", user}});
    bool first_turn;
    {
      std::lock_guard lock(mu_);
      // An empty title marks a conversation not named yet, so a resumed session that has a title
      // keeps it.
      first_turn = session_.title().empty();
      session_.add_message(user);
    }
    out.frame(json{{"type", "message_end"}, {"messageId", user_id}, {"message", user}});
    if (first_turn) {
      std::string title = prompt.substr(0, std::min<std::size_t>(prompt.size(), 48));
      {
        std::lock_guard lock(mu_);
        session_.set_title(title);
      }
      if (env("NOX_RPC_EMIT_TITLE") == "1") {
        // Nobody waits for an answer to this one, but it uses up a dialog number: with the switch
        // on, a new session's title is "ui-1" and its first confirm is "ui-2".
        out.frame(json{{"type", "extension_ui_request"},
                       {"id", "ui-" + std::to_string(++dialogs_)},
                       {"method", "setTitle"},
                       {"title", title}});
      }
    }

    auto file = file_to_read();
    std::string reply = "Você escreveu " + std::to_string(words(prompt).size()) +
                        " palavra(s): \"" + prompt + "\". ";
    if (!images.empty()) reply += "Recebi " + std::to_string(images.size()) + " imagem(ns). ";
    reply += file ? "Vou ler " + file->filename().string() + " para ter contexto."
                  : "A pasta está vazia, então não há arquivo para ler.";
    std::string call_id = "call-" + std::to_string(n) + "-read";
    json path_arg = file ? json(file->filename().string()) : json(".");
    json read_call{{"type", "toolCall"},
                   {"id", call_id},
                   {"name", "read"},
                   {"arguments", {{"path", path_arg}}},
                   {"intent", "Lendo o contexto"}};
    stream_assistant("asst-" + std::to_string(n) + "-1", reply, &read_call, "toolUse");

    if (!aborted()) {
      std::string text;
      json details;
      bool error = false;
      if (file) {
        std::ifstream in(*file, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        std::size_t size = content.size();
        // The text is cut but `bytes` keeps the real size: a file of 5000 bytes gives 4000 bytes
        // of text, bytes 5000 and truncated true.
        if (content.size() > 4000) content.resize(4000);
        text = content;
        details = {{"path", file->string()}, {"bytes", size}, {"truncated", size > 4000}};
      } else {
        text = "no file to read in " + opt_.cwd;
        details = json::object();
        // An empty folder gives a failed read, so this case can be played without any preparation.
        error = true;
      }
      tool_result(call_id, "read", read_call["arguments"], "Lendo o contexto", text, details,
                  error);
    }

    // Steering that came in during the read is the next thing to answer.
    if (steering_waits()) return;

    std::string lower = prompt;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "subagentes:N" runs N sub-agents streaming at once (the views benchmark).
    if (auto at = lower.find("subagentes:"); at != std::string::npos && !aborted()) {
      // 11 is the length of "subagentes:". Text that is not a number reads as 0 and is raised to
      // 1, and 5000 is lowered to 64.
      int count = std::atoi(lower.c_str() + at + 11);
      run_parallel_subagents(n, std::clamp(count, 1, 64));
    } else if (!aborted() && (lower.find("subagente") != std::string::npos ||
                              lower.find("sub-agente") != std::string::npos)) {
      run_subagent(n, file, lower.find("terminal") != std::string::npos);
    }

    // The steps below replace this sentence with their own; when several of them run, the last one
    // to set it decides.
    std::string closing = "Pronto.";
    // "em segundo plano" starts a scripted background job through a bash call.
    if (lower.find("em segundo plano") != std::string::npos && !aborted()) {
      start_job(n);
      closing = "O comando segue em segundo plano.";
    }
    if (auto name = requested_edit(prompt); name && !aborted()) {
      std::string edit_id = "call-" + std::to_string(n) + "-edit";
      fs::path target = fs::path(opt_.cwd) / *name;
      json edit_call{{"type", "toolCall"},
                     {"id", edit_id},
                     {"name", "edit"},
                     {"arguments", {{"path", target.string()}}},
                     {"intent", "Editando o arquivo"}};
      stream_assistant("asst-" + std::to_string(n) + "-edit", "Vou editar o arquivo. ", &edit_call,
                       "toolUse");
      // Asked again because a stop may have come while the call was streaming; the file is then
      // left untouched.
      if (!aborted()) {
        EditResult result = edit_first_line(target, *name);
        if (result.error.empty()) {
          tool_result(edit_id, "edit", edit_call["arguments"], "Editando o arquivo",
                      "Edited " + *name, {{"path", target.string()}, {"diff", result.diff}}, false);
          closing = "Arquivo editado.";
        } else {
          tool_result(edit_id, "edit", edit_call["arguments"], "Editando o arquivo", result.error,
                      json::object(), true);
          closing = "Não consegui editar o arquivo.";
        }
      }
    }
    auto command = requested_command(prompt);
    if (command && !tool_allowed("bash")) {
      // No call is made at all for a tool that --tools leaves out; the closing sentence says so
      // instead.
      command.reset();
      closing = "A ferramenta bash não está disponível nesta conversa.";
    }
    if (command && !aborted()) {
      std::string bash_id = "call-" + std::to_string(n) + "-bash";
      json bash_call{{"type", "toolCall"},
                     {"id", bash_id},
                     {"name", "bash"},
                     {"arguments", {{"command", *command}}},
                     {"intent", "Executando um comando"}};
      stream_assistant("asst-" + std::to_string(n) + "-2", "Vou executar o comando pedido. ",
                       &bash_call, "toolUse");
      // The zero byte is added as a character, since inside a literal it would end the text. The
      // key holds the exact command, so an approval of "ls" does not cover "ls -l".
      const std::string key = std::string("command") + '\0' + *command;
      bool allowed = approvals_.granted(key);
      // The dialog appears just when no approval is remembered. A yes is stored for later
      // sessions; a no is not, so the same command asks again next time.
      if (!allowed && !aborted()) {
        allowed = confirm("Allow tool: bash\n" + *command, "O agente quer executar: " + *command);
        if (allowed) approvals_.grant(key, "bash");
      }
      if (!aborted()) {
        if (allowed) {
          // A test double: it reports the command instead of running it.
          tool_result(bash_id, "bash", bash_call["arguments"], "Executando um comando",
                      "(stand-in) $ " + *command + "\n(nothing was run)",
                      {{"exitCode", 0}, {"simulated", true}}, false);
          closing = "Comando concluído.";
        } else {
          tool_result(bash_id, "bash", bash_call["arguments"], "Executando um comando",
                      "Tool call denied by the user", {{"denied", true}}, true);
          closing = "O comando foi recusado, então parei por aqui.";
        }
      } else {
        // A stop while the call waited: it ends without running, as aborted.
        tool_result(bash_id, "bash", bash_call["arguments"], "Executando um comando",
                    "Operation aborted", {{"aborted", true}}, true);
      }
    }
    if (!aborted()) stream_assistant("asst-" + std::to_string(n) + "-3", closing, nullptr, "stop");
  }

  // ---- Background jobs ----------------------------------------------------
  //
  // A scripted job: it writes three lines, echoes each input line, and on the
  // input "descartar" writes five more lines and drops the oldest output, so
  // a reader that was behind gets a reset. It runs until it is killed.

  static json job_json(const Job& job) {
    // totalBytes counts the dropped output too, so it does not shrink when old output goes.
    json j{{"id", job.id},         {"type", "shell"},
           {"status", job.status}, {"command", job.command},
           {"label", job.command}, {"startedAt", job.started_at},
           {"stdin", true},        {"totalBytes", job.base + job.output.size()}};
    if (job.status != "running") j["durationMs"] = job.ended_at - job.started_at;
    return j;
  }

  // Callers hold mu_.
  void job_changed(const Job& job) {
    // Two frames for each change: the full state of the job, and a short notice of how far its
    // output has grown. Sending them under mu_ keeps them in the order of the changes.
    out.frame(json{{"type", "job_update"}, {"job", job_json(job)}});
    out.frame(json{
        {"type", "job_activity"}, {"jobId", job.id}, {"totalBytes", job.base + job.output.size()}});
  }

  void start_job(int n) {
    std::string job_id = "job-" + std::to_string(n);
    std::string call_id = "call-" + std::to_string(n) + "-job";
    const std::string command = "vigia --linhas";
    json args{{"command", command}};
    {
      std::lock_guard lock(mu_);
      // operator[] creates the entry. The id carries the exchange number, so each job of this
      // process gets its own.
      Job& job = jobs_[job_id];
      job.id = job_id;
      job.command = command;
      job.started_at = now_ms();
      // Three lines of 9 bytes each, so a new job starts with 27 bytes of output.
      job.output = "linha 1\r\nlinha 2\r\nlinha 3\r\n";
      job_changed(job);
    }
    // Called after the block has released mu_, because tool_result locks it to store the message.
    // The call ends at once while the job stays "running".
    tool_result(call_id, "bash", args, "Executando em segundo plano",
                "Iniciado em segundo plano: " + job_id,
                {{"async", {{"state", "running"}, {"jobId", job_id}}}}, false);
  }

  json job_request(const std::string& type, const json& req) {
    std::string job_id = str(req, "jobId");
    // Held for the whole request because `job` refers into the map; a throw releases it.
    std::lock_guard lock(mu_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) throw RequestError("no job " + job_id, "not_found");
    Job& job = it->second;
    if (type == "job_output") {
      long long from = req.contains("fromByte") && req["fromByte"].is_number()
                           ? req["fromByte"].get<long long>()
                           : 0;
      long long max = req.contains("maxBytes") && req["maxBytes"].is_number()
                          ? req["maxBytes"].get<long long>()
                          : 262144;
      // True when the reader asks for bytes already dropped. After "descartar" on a new job base
      // is 54 and the output 18 bytes: a reader at 27 gets reset, all 18 bytes and nextByte 72,
      // while one at 60 gets the last 12 bytes.
      bool reset = from < static_cast<long long>(job.base);
      std::size_t at = reset ? 0 : static_cast<std::size_t>(from) - job.base;
      // An offset at or past the end gives an empty chunk; the test is needed because substr
      // throws when it starts beyond the text. A negative maxBytes counts as 0.
      std::string chunk = at < job.output.size()
                              ? job.output.substr(at, static_cast<std::size_t>(std::max(0LL, max)))
                              : "";
      return json{{"reset", reset},
                  {"chunk", chunk},
                  {"nextByte", job.base + at + chunk.size()},
                  {"totalBytes", job.base + job.output.size()}};
    }
    if (type == "job_kill") {
      // A second kill finds the job ended and answers false, without touching its end time or
      // sending frames.
      bool killed = job.status == "running";
      if (killed) {
        job.status = "cancelled";
        job.ended_at = now_ms();
        job_changed(job);
      }
      return json{{"killed", killed}};
    }
    if (type == "job_resize") return nullptr;
    // job_stdin
    if (job.status != "running") throw RequestError("job " + job_id + " has ended");
    // Input may arrive in pieces, so an unfinished line waits in job.input: "o" and then "i\r"
    // still echo as "eco: oi".
    job.input += str(req, "data");
    std::size_t end;
    while ((end = job.input.find_first_of("\r\n")) != std::string::npos) {
      std::string line = job.input.substr(0, end);
      job.input.erase(0, end + 1);
      // A "\r\n" pair ends the line at the first character and leaves an empty one for the second,
      // which is dropped here.
      if (line.empty()) continue;
      if (line == "descartar") {
        job.output += "linha 4\r\nlinha 5\r\nlinha 6\r\n";
        // The oldest output goes: everything up to the end of "linha 6".
        job.base += job.output.size();
        job.output = "linha 7\r\nlinha 8\r\n";
      } else {
        job.output += "eco: " + line + "\r\n";
      }
    }
    job_changed(job);
    return nullptr;
  }

  // ---- Side questions -----------------------------------------------------

  // A side question is answered beside the turn, on a thread of its own so
  // that btw_cancel (and any other request) is read while the answer streams:
  // btw_delta frames, then the record as a btw_record frame and as the reply.
  // A known record id continues that record.
  void start_side_question(const json& id, const json& req) {
    // One side question at a time: a second one waits here until the first has finished. The join
    // is also required because assigning to a std::thread that is still joinable ends the program.
    if (btw_thread_.joinable()) btw_thread_.join();
    std::string q = req["question"];
    std::string record_id = text_of(req, "recordId", "btw-" + random_hex(4));
    {
      std::lock_guard lock(mu_);
      // Cleared after the join, so that a cancel meant for the previous question still reaches it
      // and does not cut this one short.
      btw_cancel_ = false;
    }
    btw_thread_ = std::thread([this, id, q, record_id] {
      std::string answer = "Resposta lateral do agente de teste: " + q;
      std::string sent;
      for (const auto& w : words(answer)) {
        {
          std::lock_guard lock(mu_);
          if (btw_cancel_) break;
        }
        sent += w;
        out.frame(json{{"type", "btw_delta"}, {"recordId", record_id}, {"delta", w}});
        pace();
      }
      json record;
      {
        std::lock_guard lock(mu_);
        auto it = std::find_if(btw_.begin(), btw_.end(),
                               [&](const json& r) { return r["id"] == record_id; });
        // A continued record keeps its first question; the new answer is added after a blank line.
        if (it != btw_.end()) {
          (*it)["answer"] = text_of(*it, "answer") + "\n\n" + sent;
          record = *it;
        } else {
          record = json{{"id", record_id}, {"question", q}, {"answer", sent}, {"at", now_ms()}};
          btw_.push_back(record);
        }
      }
      out.frame(json{{"type", "btw_record"}, {"record", record}});
      // The request gets its response here, from this thread, after the record frame; handle_line
      // sent none.
      respond(id, "btw", true, json{{"record", record}});
    });
  }

  // ---- Sub-agents ---------------------------------------------------------

  struct Subagent {
    // Empty until the first subagent_status, then "started", "running", "completed" or "aborted".
    std::string status;
    // Grows at its end alone, so a byte offset handed to a client by get_subagent_messages stays
    // valid.
    std::string transcript;  // its messages, one JSON line each
    // Set by cancel_subagent on the input thread and polled by the scripted run between words and
    // steps.
    bool cancelled = false;
  };

  // Stores the status and then announces it, so a request sent in reply to the frame sees the same
  // status. Members of `extra` are merged into the payload; the default is null, which adds
  // nothing.
  void subagent_status(const std::string& id, const std::string& status, const json& extra = {}) {
    {
      std::lock_guard lock(mu_);
      subagents_[id].status = status;
    }
    json payload{{"id", id}, {"agent", "explorador"}, {"status", status}};
    if (extra.is_object()) payload.update(extra);
    out.frame(json{{"type", "subagent_lifecycle"}, {"payload", payload}});
  }

  bool subagent_cancelled(const std::string& id) {
    std::lock_guard lock(mu_);
    // A stop of the parent turn ends its sub-agents as well.
    return abort_ || subagents_[id].cancelled;
  }

  // One message of a sub-agent: its own stream frames, then its transcript line.
  void subagent_message(const std::string& id, const std::string& message_id, json message,
                        const std::string& text) {
    // Rows of a sub-agent are keyed by their message's timestamp: each one is distinct.
    {
      std::lock_guard lock(mu_);
      // Strictly rising even within one millisecond: with the last stamp at 1000 and the clock at
      // 1000 the result is 1001, and with the clock at 1500 it is 1500.
      subagent_ts_ = std::max(subagent_ts_ + 1, now_ms());
      message["timestamp"] = subagent_ts_;
    }
    json start = message;
    // An assistant message starts empty because its words follow as updates; a message of the user
    // is complete from the start.
    if (message["role"] == "assistant") start["content"] = json::array();
    out.frame(json{{"type", "subagent_message"},
                   {"event", "start"},
                   {"subagentId", id},
                   {"messageId", message_id},
                   {"message", start}});
    if (message["role"] == "assistant") {
      for (const auto& w : words(text)) {
        if (subagent_cancelled(id)) break;
        out.frame(json{{"type", "subagent_message"},
                       {"event", "update"},
                       {"subagentId", id},
                       {"messageId", message_id},
                       {"assistantMessageEvent",
                        {{"type", "text_delta"}, {"delta", w}, {"contentIndex", 0}}}});
        pace();
      }
    }
    out.frame(json{{"type", "subagent_message"},
                   {"event", "end"},
                   {"subagentId", id},
                   {"messageId", message_id},
                   {"message", message}});
    std::lock_guard lock(mu_);
    subagents_[id].transcript += message.dump() + "\n";
  }

  // A sub-agent's simulated tool call: its tool frames and the result message.
  void subagent_tool(const std::string& id, const std::string& call_id, const std::string& tool,
                     const json& args, const std::string& intent, const std::string& text,
                     const json& details) {
    // Announces the tool twice, as a short event with the intent and as the full tool frame. The
    // result goes to the transcript without message frames of its own.
    out.frame(
        json{{"type", "subagent_event"},
             {"payload",
              {{"id", id}, {"event", {{"type", "tool_execution_start"}, {"intent", intent}}}}}});
    out.frame(json{{"type", "subagent_tool"},
                   {"event", "start"},
                   {"subagentId", id},
                   {"toolCallId", call_id},
                   {"toolName", tool},
                   {"args", args},
                   {"intent", intent}});
    pace();
    json content = json::array({{{"type", "text"}, {"text", text}}});
    out.frame(json{{"type", "subagent_tool"},
                   {"event", "end"},
                   {"subagentId", id},
                   {"toolCallId", call_id},
                   {"toolName", tool},
                   {"result", {{"content", content}, {"details", details}}},
                   {"isError", false}});
    json result{{"role", "toolResult"}, {"toolCallId", call_id}, {"toolName", tool},
                {"content", content},   {"details", details},    {"isError", false},
                {"timestamp", now_ms()}};
    std::lock_guard lock(mu_);
    subagents_[id].transcript += result.dump() + "\n";
  }

  // The parent's "task" call: a sub-agent lists the folder and (as a test
  // double, without writing) reports an edit of the first file.
  // Asked "no terminal", it also runs a (simulated) bash command.
  void run_subagent(int n, const std::optional<fs::path>& file, bool with_bash = false) {
    const std::string id = "sub-" + std::to_string(n);
    const std::string call_id = "call-" + std::to_string(n) + "-task";
    json args{{"agent", "explorador"}, {"task", "Procurar os arquivos da pasta"}};
    json task_call{{"type", "toolCall"},
                   {"id", call_id},
                   {"name", "task"},
                   {"arguments", args},
                   {"intent", "Delegando a um sub-agente"}};
    stream_assistant("asst-" + std::to_string(n) + "-task", "Vou pedir ajuda a um sub-agente. ",
                     &task_call, "toolUse");
    // Sent before the sub-agent's frames so that they arrive while the call is open; the result
    // follows through tool_result once the sub-agent has ended.
    out.frame(json{{"type", "tool_execution_start"},
                   {"toolCallId", call_id},
                   {"toolName", "task"},
                   {"args", args},
                   {"intent", "Delegando a um sub-agente"}});
    {
      std::lock_guard lock(mu_);
      // The entry exists before the first frame names the id, so a client that asks about it at
      // once is not told that it is unknown.
      subagents_[id] = Subagent{};
    }
    subagent_status(id, "started", {{"parentToolCallId", call_id}, {"task", args["task"]}});
    subagent_message(
        id, id + "-u1",
        json{{"role", "user"},
             {"content", {{{"type", "text"}, {"text", "Procurar os arquivos da pasta"}}}}},
        "");
    out.frame(json{
        {"type", "subagent_progress"},
        {"payload",
         {{"progress", {{"id", id}, {"status", "running"}, {"lastIntent", "Listando a pasta"}}}}}});
    std::string listing;
    std::error_code ec;
    std::vector<std::string> names;
    // Takes every entry, hidden files and folders included, unlike file_to_read. The count in the
    // closing sentence is therefore that of all entries.
    for (auto& e : fs::directory_iterator(opt_.cwd, ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) listing += name + "\n";
    if (!subagent_cancelled(id)) {
      subagent_tool(id, id + "-ls", "ls", {{"path", "."}}, "Listando a pasta", listing,
                    {{"entries", names.size()}});
    }
    if (with_bash && !subagent_cancelled(id)) {
      subagent_tool(id, id + "-bash", "bash", {{"command", "wc -l *"}}, "Contando as linhas",
                    "(stand-in) $ wc -l *\n(nothing was run)",
                    {{"exitCode", 0}, {"simulated", true}});
    }
    if (file && !subagent_cancelled(id)) {
      std::string name = file->filename().string();
      subagent_tool(id, id + "-edit", "edit", {{"path", name}}, "Anotando " + name,
                    "(stand-in) edit of " + name + " reported, nothing was written",
                    {{"path", name}, {"simulated", true}});
    }
    std::string closing = "Encontrei " + std::to_string(names.size()) + " arquivo(s) na pasta.";
    if (!subagent_cancelled(id)) {
      subagent_message(id, id + "-a1",
                       json{{"role", "assistant"},
                            {"content", {{{"type", "text"}, {"text", closing}}}},
                            {"model", model_}},
                       closing);
    }
    // Read once, so the status frame and the result text of the parent's call agree.
    bool cancelled = subagent_cancelled(id);
    std::string status = cancelled ? "aborted" : "completed";
    subagent_status(id, status);
    tool_result(
        call_id, "task", args, "Delegando a um sub-agente",
        cancelled ? "Sub-agente cancelado" : closing,
        {{"progress", json::array({{{"id", id}, {"agent", "explorador"}, {"status", status}}})}},
        false);
  }

  // Many sub-agents at once: their frames interleave, one word of each per step.
  void run_parallel_subagents(int n, int count) {
    // Uses no extra threads: one loop sends the next word of each sub-agent in turn. With 64
    // sub-agents each step sends 64 updates, which is what makes this a load for the views.
    const std::string call_id = "call-" + std::to_string(n) + "-tasks";
    json args{{"count", count}};
    out.frame(json{{"type", "tool_execution_start"},
                   {"toolCallId", call_id},
                   {"toolName", "task"},
                   {"args", args},
                   {"intent", "Delegando a vários sub-agentes"}});
    const std::string text =
        "Li os arquivos da minha parte da pasta, comparei as funções com os testes e anotei o que "
        "falta cobrir, com os nomes e as linhas de cada caso que encontrei pelo caminho.";
    const auto parts = words(text);
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      std::string id = "sub-" + std::to_string(n) + "-" + std::to_string(i + 1);
      ids.push_back(id);
      {
        std::lock_guard lock(mu_);
        subagents_[id] = Subagent{};
      }
      subagent_status(id, "started", {{"parentToolCallId", call_id}});
      subagent_message(
          id, id + "-u",
          json{{"role", "user"}, {"content", "Revise a parte " + std::to_string(i + 1)}}, "");
    }
    for (std::size_t w = 0; w < parts.size() && !aborted(); ++w) {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        out.frame(json{{"type", "subagent_message"},
                       {"event", "update"},
                       {"subagentId", ids[i]},
                       {"messageId", ids[i] + "-a"},
                       {"assistantMessageEvent",
                        {{"type", "text_delta"}, {"delta", parts[w]}, {"contentIndex", 0}}}});
        // A progress frame for each sub-agent at words 0, 8, 16 and so on, mixed in with the text.
        if (w % 8 == 0) {
          out.frame(json{{"type", "subagent_progress"},
                         {"payload",
                          {{"progress",
                            {{"id", ids[i]},
                             {"status", "running"},
                             {"lastIntent", "Lendo a parte " + std::to_string(i + 1) + ", passo " +
                                                std::to_string(w)}}}}}});
        }
      }
      pace();
    }
    for (const auto& id : ids) {
      // The last argument is empty because the words have already gone out above; the message
      // itself carries the full text for the end frame and the transcript.
      subagent_message(id, id + "-a",
                       json{{"role", "assistant"},
                            {"content", {{{"type", "text"}, {"text", text}}}},
                            {"model", model_}},
                       "");
      subagent_status(id, "completed");
    }
    tool_result(call_id, "task", args, "Delegando a vários sub-agentes",
                std::to_string(count) + " sub-agentes concluíram", json::object(), false);
  }

  json subagent_messages(const json& req) {
    std::string id = str(req, "subagentId");
    long long from = req.contains("fromByte") && req["fromByte"].is_number_integer()
                         ? req["fromByte"].get<long long>()
                         : 0;
    std::string transcript;
    {
      std::lock_guard lock(mu_);
      auto it = subagents_.find(id);
      if (it == subagents_.end()) throw RequestError("no sub-agent " + id, "not_found");
      // Copied under the lock and parsed after it, so a long transcript does not hold up the turn.
      transcript = it->second.transcript;
    }
    // An offset that cannot belong to this transcript starts over from the beginning and says so.
    // An offset equal to the size is fine and gives an empty list.
    bool reset = from < 0 || static_cast<std::size_t>(from) > transcript.size();
    std::size_t at = reset ? 0 : static_cast<std::size_t>(from);
    json messages = json::array();
    std::istringstream lines(transcript.substr(at));
    for (std::string line; std::getline(lines, line);) {
      auto m = json::parse(line, nullptr, false);
      // nextByte always falls on the start of a line. With an offset inside one, the broken first
      // piece does not parse and is left out.
      if (m.is_object()) messages.push_back(m);
    }
    return json{{"reset", reset},
                {"nextByte", transcript.size()},
                {"messages", messages},
                {"entries", json::array()}};
  }

  json subagent_request(const std::string& type, const json& req) {
    std::string id = str(req, "subagentId");
    std::string status;
    {
      // Held just for the lookup, since subagent_status and subagent_message below lock mu_
      // themselves.
      std::lock_guard lock(mu_);
      auto it = subagents_.find(id);
      if (it == subagents_.end()) throw RequestError("no sub-agent " + id, "not_found");
      status = it->second.status;
      if (type == "cancel_subagent") it->second.cancelled = true;
    }
    bool live = status == "started" || status == "running";
    // Tells whether there was something left to cancel; for a sub-agent that has ended it is
    // false.
    if (type == "cancel_subagent") return json{{"cancelled", live}};
    std::string message = str(req, "message");
    if (type == "steer_subagent") {
      if (!live) throw RequestError("sub-agent " + id + " is not running", "bad_state");
      std::lock_guard lock(mu_);
      // The message is recorded in the transcript and nothing more; the scripted run does not
      // react to it.
      subagents_[id].transcript +=
          json{{"role", "user"}, {"content", message}, {"timestamp", now_ms()}}.dump() + "\n";
      return nullptr;
    }
    // resume_subagent: a short exchange on the finished sub-agent.
    if (live) throw RequestError("sub-agent " + id + " is still running", "bad_state");
    // The whole exchange runs on the input thread, so the response comes after the "completed"
    // frame and no other request is read until then.
    subagent_status(id, "running");
    subagent_message(id, id + "-r" + std::to_string(now_ms()),
                     json{{"role", "user"}, {"content", {{{"type", "text"}, {"text", message}}}}},
                     "");
    std::string answer = "Retomei: " + message;
    // The "a" at the end keeps this id apart from the user message's, which may have been made in
    // the same millisecond.
    subagent_message(id, id + "-r" + std::to_string(now_ms()) + "a",
                     json{{"role", "assistant"},
                          {"content", {{{"type", "text"}, {"text", answer}}}},
                          {"model", model_}},
                     answer);
    subagent_status(id, "completed");
    return nullptr;
  }

  Options opt_;
  // Used by the turn thread and the input thread without mu_, as each call opens its own database
  // handle.
  ApprovalCache approvals_;
  // Set in the constructor and just read afterwards, so the threads need no lock for it.
  std::chrono::milliseconds delay_{0};

  // Not recursive. Out's own lock may be taken while this one is held, as emit_queue_locked does,
  // and the reverse does not happen because Out calls nothing of Agent.
  std::mutex mu_;  // guards everything below
  // Waited on by confirm alone; answer_dialog, stop_turn and finish wake it.
  std::condition_variable cv_;
  Session session_;
  std::string model_ = kModelId;
  std::string thinking_ = "medium";
  json settings_ = json::object();
  json btw_ = json::array();
  std::map<std::string, Subagent> subagents_;
  std::map<std::string, Job> jobs_;
  // The last timestamp given to a sub-agent's message, shared by all sub-agents.
  long long subagent_ts_ = 0;
  // Messages waiting for the running turn, oldest first: steering_ for its next step, follow_up_
  // for after the exchange.
  std::vector<std::string> steering_, follow_up_;
  bool turn_running_ = false;
  bool abort_ = false;
  bool keep_queue_ = false;
  bool btw_cancel_ = false;
  // Empty while no dialog is waiting for an answer.
  std::string dialog_id_;
  std::optional<json> dialog_answer_;
  long long input_tokens_ = 0, output_tokens_ = 0;
  // Counts exchanges, not turns: a turn that also answers two queued messages uses three numbers.
  std::atomic<int> turns_{0};
  std::atomic<int> dialogs_{0};  // dialog ids are "ui-1", "ui-2", ... so scripts can answer them
  // Started and joined by the input thread alone, as is btw_thread_, so the thread objects
  // themselves need no lock.
  std::thread turn_;
  std::thread btw_thread_;
  std::function<void()> after_response_;  // input thread only
};

// ---- Switches -----------------------------------------------------------

void start_grandchild(const std::string& pid_file) {
  // Called at the very start of run_rpc, before any thread exists. The child stays in the parent's
  // process group and ends just by a signal.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child lets go of the inherited streams. If it kept them, whoever reads the agent's
    // output would see no end of input while the child lives.
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    while (true) ::pause();
  }
  if (pid < 0) {
    diag("fork failed");
    return;
  }
  std::string tmp = pid_file + ".tmp";
  {
    // Written under another name and renamed, so a test that waits for the file cannot read it
    // before the pid is in it.
    std::ofstream f(tmp);
    f << pid << "\n";
  }
  std::error_code ec;
  fs::rename(tmp, pid_file, ec);
}

void flood(long long count, long long size) {
  // The size includes the newline, so 1 gives empty lines and anything smaller is treated as 1.
  if (size < 1) size = 1;
  std::string line(static_cast<std::size_t>(size - 1), 'x');
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 26);
  line += '\n';
  std::string block;
  // Lines are sent in blocks of about 64 KiB to save system calls. Lines of 100 bytes make 655 per
  // block, so 1000 lines go out as 655 and 345. A line longer than a block is sent on its own.
  const std::size_t per_block = std::max<std::size_t>(1, (1 << 16) / line.size());
  for (std::size_t i = 0; i < per_block; ++i) block += line;
  long long left = count;
  while (left > 0) {
    long long n = std::min<long long>(left, static_cast<long long>(per_block));
    // Writes past Out and its lock, which works because no other thread is sending at this point.
    // It stops early when the reader has gone.
    if (!write_all(1, block.data(), static_cast<std::size_t>(n) * line.size())) return;
    left -= n;
  }
}

int exit_code() {
  return static_cast<int>(env_int("BREL_STANDIN_EXIT_CODE", 0));
}

// Both switches take effect before the answer is printed. The text goes to standard error as it
// is, without a newline added.
void one_shot_prelude() {
  if (auto ms = env_int("BREL_STANDIN_SLEEP_MS", 0); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  if (auto text = env("BREL_STANDIN_STDERR_TEXT")) write_all(2, text->data(), text->size());
}

int run_version() {
  one_shot_prelude();
  std::string text = env("BREL_STANDIN_VERSION").value_or(std::string(kVersionLine) + "\n");
  // env() treats an empty variable as unset, so the raw value is asked for again: a variable set
  // to nothing prints nothing, and an unset one prints the usual line.
  if (const char* raw = std::getenv("BREL_STANDIN_VERSION"); raw && !*raw) text.clear();
  write_all(1, text.data(), text.size());
  return exit_code();
}

int run_usage(bool as_json) {
  one_shot_prelude();
  fs::path root = agent_dir() / "sessions";
  long long sessions = 0, user = 0, assistant = 0, output_tokens = 0;
  std::error_code ec;
  // With no sessions folder the error code leaves the loop empty, and all counts stay at zero.
  for (auto& dir : fs::directory_iterator(root, ec)) {
    for (auto& f : fs::directory_iterator(dir.path(), ec)) {
      if (f.path().extension() != ".jsonl") continue;
      ++sessions;
      std::ifstream in(f.path());
      std::string line;
      while (std::getline(in, line)) {
        auto j = json::parse(line, nullptr, false);
        if (!j.is_object() || text_of(j, "type") != "message" || !j.contains("message")) continue;
        // text_of gives "" when the message is not an object, so just real objects reach the usage
        // lookup below.
        auto role = text_of(j["message"], "role");
        user += role == "user";
        if (role == "assistant") {
          ++assistant;
          if (j["message"].contains("usage") && j["message"]["usage"].contains("output") &&
              j["message"]["usage"]["output"].is_number()) {
            output_tokens += j["message"]["usage"]["output"].get<long long>();
          }
        }
      }
    }
  }
  if (as_json) {
    // All output tokens are listed under kModelId, whichever model a session had chosen.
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
    std::string text = u.dump(2) + "\n";
    write_all(1, text.data(), text.size());
  } else {
    std::ostringstream s;
    s << "Usage (stand-in agent)\n"
      << "  sessions:           " << sessions << "\n"
      << "  user messages:      " << user << "\n"
      << "  assistant messages: " << assistant << "\n"
      << "  output tokens:      " << output_tokens << "\n"
      << "  cost:               $0.00\n";
    std::string text = s.str();
    write_all(1, text.data(), text.size());
  }
  return exit_code();
}

// The order of the switches matters: the child process comes before any thread, the chunk limit
// before the first frame, and the diagnostics before the ready frame. The long line and the flood
// follow the ready frame, so a client is already connected when they arrive.
int run_rpc(Options opt) {
  if (auto file = env("BREL_STANDIN_GRANDCHILD")) start_grandchild(*file);
  if (auto n = env_int("BREL_STANDIN_CHUNK_BYTES", 0); n > 0) {
    out.set_chunk_limit(static_cast<std::size_t>(n));
  }
  for (long long i = 0, n = env_int("BREL_STANDIN_STDERR_LINES", 0); i < n; ++i) {
    diag("diagnostic line " + std::to_string(i + 1));
  }
  Agent agent(std::move(opt));
  out.frame(agent.ready_frame());

  if (auto n = env_int("BREL_STANDIN_LONG_LINE", 0); n > 0) {
    std::string c = env("BREL_STANDIN_LONG_LINE_CHAR").value_or("a");
    std::string line;
    line.reserve(static_cast<std::size_t>(n) * c.size());
    // Repeats the whole text of the switch n times, so a character of two bytes in UTF-8 gives a
    // line of 2 * n bytes.
    for (long long i = 0; i < n; ++i) line += c;
    out.raw_line(line);
  }
  if (auto n = env_int("BREL_STANDIN_FLOOD", 0); n > 0) {
    flood(n, env_int("BREL_STANDIN_FLOOD_SIZE", 100));
    // Leaves without finish(), as no request has been read and so no thread was started.
    return exit_code();
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    agent.handle_line(line);
  }
  // Any text that is not empty turns this on, "0" included. The process then stays until a signal
  // ends it, and a running turn goes on.
  if (env("BREL_STANDIN_IGNORE_EOF")) {
    while (true) ::pause();
  }
  agent.finish();
  return exit_code();
}

// Bad arguments end with status 2, and BREL_STANDIN_EXIT_CODE does not change that.
int usage_error(const std::string& why) {
  diag(why);
  diag(
      "usage: brel --version | brel usage [--json] | brel plugin ... | brel --mode rpc-ui "
      "--cwd DIR [--resume SESSION] [--no-session] [--tools LIST]");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Lets std::cin use its own buffer. Output is not affected, since it goes straight through
  // write() and not through std::cout.
  std::ios::sync_with_stdio(false);
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") return run_version();
  if (!args.empty() && args[0] == "plugin")
    return run_plugin_command(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!args.empty() && args[0] == "usage") {
    if (args.size() == 1) return run_usage(false);
    if (args.size() == 2 && args[1] == "--json") return run_usage(true);
    return usage_error("usage takes only --json");
  }
  Options opt;
  bool rpc = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value and moves i past it, whatever it looks like:
    // after "--cwd", a following "--tools" is taken as the folder. Nothing is returned at the end
    // of the list.
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      (void)name;
      return args[++i];
    };
    if (a == "--mode") {
      auto v = value("--mode");
      if (!v || *v != "rpc-ui") return usage_error("only --mode rpc-ui is known");
      rpc = true;
    } else if (a == "--cwd") {
      auto v = value("--cwd");
      if (!v) return usage_error("--cwd needs a folder");
      opt.cwd = *v;
    } else if (a == "--resume") {
      auto v = value("--resume");
      if (!v) return usage_error("--resume needs a session");
      opt.resume = *v;
    } else if (a == "--no-session") {
      opt.no_session = true;
    } else if (a == "--tools") {
      auto v = value("--tools");
      if (!v) return usage_error("--tools needs a list");
      opt.tools = *v;
    } else {
      return usage_error("unknown argument: " + a);
    }
  }
  // --mode rpc-ui must be given explicitly; the other options alone do not start the agent.
  if (!rpc) return usage_error("nothing to do");
  // The session header, its folder name and the tools all use this path, so an omitted --cwd is
  // filled in with the current folder.
  if (opt.cwd.empty()) opt.cwd = fs::current_path().string();
  return run_rpc(std::move(opt));
}
