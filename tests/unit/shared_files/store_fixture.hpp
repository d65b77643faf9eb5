// A shared-file store built in a temporary folder: content files, index lines
// and file times set by hand.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/files/digest.hpp"
#include "peer/shared_files/shared_files.hpp"
#include "tests/unit/support/test_env.hpp"

namespace shared_files_test {

namespace fs = std::filesystem;
using kestrun::shared_files::TimePoint;
using namespace std::chrono_literals;

inline constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// A valid identifier that differs by its last two characters.
inline std::string id_of(int n) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string id = "01ARZ3NDEKTSV4RRFFQ69G5F";
  id += kDigits[(n / 32) % 32];
  id += kDigits[n % 32];
  return id;
}

inline std::string sha_of(const std::string& content) {
  return kestrun::sha256_hex(content);
}

// One entry line with the required keys; `extra` is merged in last (it may
// override a key or set "v").
inline std::string entry_line(
    const std::string& id, const std::string& sha, const std::string& name, std::uint64_t size,
    std::uint64_t created_at,
    const nlohmann::ordered_json& extra = nlohmann::ordered_json::object()) {
  nlohmann::ordered_json j{{"v", 1},
                           {"id", id},
                           {"sha256", sha},
                           {"name", name},
                           {"size", size},
                           {"mime", "text/plain"},
                           {"createdAt", created_at},
                           {"sessionFile", "/sessions/a.jsonl"}};
  for (auto& [k, v] : extra.items()) {
    if (v.is_string() && v.get<std::string>() == "<absent>") {
      j.erase(k);
    } else {
      j[k] = v;
    }
  }
  return j.dump() + "\n";
}

inline void set_mtime(const fs::path& p, TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline std::uint64_t ms(TimePoint t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// Whether anything, a dangling link included, stands at `p`.
inline bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

class Store {
 public:
  Store() { fs::create_directories(root() / "blobs"); }

  const fs::path& config() const { return dir_.path(); }
  fs::path root() const { return dir_.path() / "shared"; }
  fs::path index() const { return root() / "index.jsonl"; }
  fs::path blob(const std::string& sha, const std::string& name) const {
    return root() / "blobs" / sha / name;
  }

  // Writes a content file and returns its digest.
  std::string put(const std::string& content, const std::string& name) {
    std::string sha = sha_of(content);
    kestrun_test::write_file(blob(sha, name), content);
    return sha;
  }
  // A sparse content file of `size` bytes under a made-up digest.
  std::string put_sparse(int n, std::uint64_t size, const std::string& name) {
    std::string sha = sha_of("sparse" + std::to_string(n));
    fs::create_directories(blob(sha, name).parent_path());
    { std::ofstream(blob(sha, name)); }
    fs::resize_file(blob(sha, name), size);
    return sha;
  }
  // A whole entry: content file plus index line.
  std::string add(const std::string& id, const std::string& content, const std::string& name,
                  std::uint64_t created_at) {
    std::string sha = put(content, name);
    append(entry_line(id, sha, name, content.size(), created_at));
    return sha;
  }

  void write_index(const std::string& text) { kestrun_test::write_file(index(), text); }
  void append(const std::string& text) {
    std::ofstream(index(), std::ios::binary | std::ios::app) << text;
  }
  std::string index_text() const { return kestrun_test::read_file(index()); }

 private:
  kestrun_test::TempDir dir_;
};

}  // namespace shared_files_test
