/*
 * Reads and raises the RLIMIT_NOFILE pair; both entry points report through file_limit, which
 * gives zeros when the system call fails.
 */
#include "core/process/file_limit.hpp"

#include <sys/resource.h>

namespace kestrun {

namespace {

std::uint64_t figure(rlim_t value) {
  return value == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

}  // namespace

FileLimit file_limit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return {};
  return {figure(now.rlim_cur), figure(now.rlim_max)};
}

FileLimit raise_file_limit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur != now.rlim_max) {
    rlimit raised = now;
    raised.rlim_cur = now.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
  }
  // Read again, so the figures are those in force even when setrlimit was refused.
  return file_limit();
}

std::string file_limit_text(const FileLimit& limit) {
  return limit.soft == UINT64_MAX ? std::string("unlimited") : std::to_string(limit.soft);
}

}  // namespace kestrun
