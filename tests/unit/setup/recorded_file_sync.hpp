// A stand-in for the sync and rename calls of the downloader and the updater
// that records their order, each file named by its inode ("sync <inode>",
// "rename <inode> to <new name>"), and makes every sync fail with
// `sync_error` while that is set.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "src/setup/file_sync.hpp"

namespace kestrun_test {

class RecordedFileSync {
 public:
  RecordedFileSync()
      : scope_(kestrun::setup::FileSyncCalls{
            [this](int fd) {
              struct stat st {};
              calls.push_back("sync " + (::fstat(fd, &st) == 0 ? inode(st) : "?"));
              if (sync_error != 0) {
                errno = sync_error;
                return -1;
              }
              return ::fsync(fd);
            },
            [this](const char* from, const char* to) {
              struct stat st {};
              calls.push_back("rename " + (::stat(from, &st) == 0 ? inode(st) : "?") + " to " +
                              std::filesystem::path(to).filename().string());
              return std::rename(from, to);
            }}) {}

  static std::string inode(const struct stat& st) { return std::to_string(st.st_ino); }

  std::vector<std::string> calls;
  int sync_error = 0;

 private:
  kestrun::setup::ScopedFileSyncCalls scope_;
};

}  // namespace kestrun_test
