/*
 * Holds the process-wide launcher behind a mutex and reveals single items through it. Callers get
 * their own shared_ptr, so a launcher being replaced lives until its last user finishes, and no
 * desktop call runs under the lock.
 */
#include "shell/bridge/launcher.hpp"

#include <cstring>
#include <mutex>

#include "core/system/os_error.hpp"

namespace kestrun::shell {

namespace {

std::mutex launcher_mu;  // guards installed only
std::shared_ptr<Launcher> installed;

}  // namespace

void set_launcher(std::shared_ptr<Launcher> l) {
  std::lock_guard lock(launcher_mu);
  installed = std::move(l);
}

std::shared_ptr<Launcher> launcher() {
  std::lock_guard lock(launcher_mu);
  return installed;
}

kestrun::Result<void> reveal_item_in_dir(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return kestrun::fail(kestrun::os_error_text(ec.value()));
  auto l = launcher();
  if (!l) return kestrun::fail(std::string("no desktop launcher is available"));
  return l->reveal({real});
}

}  // namespace kestrun::shell
