#include "src/setup/file_sync.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>

namespace kestrun::setup {

namespace {

std::mutex g_calls_mutex;

std::shared_ptr<const FileSyncCalls>& calls_slot() {
  static std::shared_ptr<const FileSyncCalls> slot = std::make_shared<const FileSyncCalls>(
      FileSyncCalls{[](int fd) { return ::fsync(fd); },
                    [](const char* from, const char* to) { return std::rename(from, to); }});
  return slot;
}

std::shared_ptr<const FileSyncCalls> current_calls() {
  std::lock_guard lock(g_calls_mutex);
  return calls_slot();
}

}  // namespace

int sync_file(int fd) {
  return current_calls()->sync(fd);
}

int rename_file(const char* from, const char* to) {
  return current_calls()->rename(from, to);
}

ScopedFileSyncCalls::ScopedFileSyncCalls(FileSyncCalls calls) {
  auto next = std::make_shared<const FileSyncCalls>(std::move(calls));
  std::lock_guard lock(g_calls_mutex);
  previous_ = std::exchange(calls_slot(), std::move(next));
}

ScopedFileSyncCalls::~ScopedFileSyncCalls() {
  std::lock_guard lock(g_calls_mutex);
  calls_slot() = std::move(previous_);
}

}  // namespace kestrun::setup
