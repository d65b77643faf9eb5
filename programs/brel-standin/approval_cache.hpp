// Remembered tool approvals, in the SQLite file where the agent keeps them:
// a command approved once runs again without a dialog.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace standin {

class ApprovalCache {
 public:
  explicit ApprovalCache(std::filesystem::path path);

  // Whether `key` (a kind, a NUL byte, then the command) was approved.
  bool granted(const std::string& key);
  // Remembers `key` as approved for `tool`; failures go to standard error.
  void grant(const std::string& key, const std::string& tool);
  // Forgets every approval; how many there were.
  int clear();

 private:
  sqlite3* open_read_write();

  std::filesystem::path path_;
};

}  // namespace standin
