// Runs a test step as a process without root's power over file permissions.
// CI runs as root, and root reads, writes and deletes past any mode bits; a
// test of a permission failure runs its step here so that it fails for root
// too instead of being skipped.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace kestrun_test {

// Runs `step` on a thread of its own whose effective capabilities lack
// CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER (capabilities belong
// to a thread, so the rest of the test keeps them). Returns whether they
// could be dropped; `step` runs either way.
inline bool without_file_override(const std::function<void()>& step) {
  bool dropped = false;
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) == 0) {
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        data[cap / 32].effective &= ~(1u << (cap % 32));
      dropped = ::syscall(SYS_capset, &header, data) == 0;
    }
    step();
  }).join();
  return dropped;
}

}  // namespace kestrun_test
