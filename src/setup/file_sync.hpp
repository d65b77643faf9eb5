// The two calls that make a finished file durable and put it in place. The
// downloader and the updater go through them so that a test can watch their
// order (a file must reach the disk before it replaces the old one); they are
// the system's fsync and rename unless a test replaced them.
#pragma once

#include <functional>
#include <memory>

namespace kestrun::setup {

struct FileSyncCalls {
  std::function<int(int fd)> sync;
  std::function<int(const char* from, const char* to)> rename;
};

// fsync(fd) and rename(from, to) through the calls in force: 0, or -1 with
// errno set.
int sync_file(int fd);
int rename_file(const char* from, const char* to);

// Tests only: puts `calls` in force until the object goes away.
class ScopedFileSyncCalls {
 public:
  explicit ScopedFileSyncCalls(FileSyncCalls calls);
  ~ScopedFileSyncCalls();
  ScopedFileSyncCalls(const ScopedFileSyncCalls&) = delete;
  ScopedFileSyncCalls& operator=(const ScopedFileSyncCalls&) = delete;

 private:
  std::shared_ptr<const FileSyncCalls> previous_;
};

}  // namespace kestrun::setup
