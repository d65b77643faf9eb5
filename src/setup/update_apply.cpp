/*
 * Puts a downloaded package where the next start will find it. prepare_update picks the way by
 * install mode: a Bundle hands the bytes to the updater, which replaces the file named by
 * APPIMAGE, while an extracted copy writes the AppImage, has it unpack itself in a scratch folder
 * and renames the results into the installation folder. replacement_folder and probe_folder answer
 * beforehand whether that folder takes new files, so a caller can ask before fetching anything.
 * Nothing is kept between calls except what lies on disk.
 */
#include "src/setup/update_apply.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "core/files/fd_io.hpp"
#include "core/process/child.hpp"
#include "core/process/child_env.hpp"
#include "core/system/os_error.hpp"
#include "core/system/random_id.hpp"
#include "core/unique_fd.hpp"

namespace kestrun::setup {

namespace {

constexpr std::string_view kPrepareFailed = "Não foi possível preparar a versão nova: ";
constexpr std::string_view kNotExtracted = "o pacote baixado não pôde ser extraído";

// A file that did not exist, reached through no link, holding `bytes`.
Result<void> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  // O_EXCL makes an existing file an error instead of overwriting it. The file stays at 0600 until
  // its bytes are complete, and the fchmod below then sets the exact mode, which the umask cannot
  // reduce.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(os_error_text(errno));
  if (auto w = write_all_or_text(fd.get(), bytes); !w) return w;
  if (::fchmod(fd.get(), mode) != 0) return fail(os_error_text(errno));
  // release() gives up ownership first, so the destructor does not close the same number again.
  // EINTR passes because Linux has already freed the descriptor by then.
  if (::close(fd.release()) != 0 && errno != EINTR) return fail(os_error_text(errno));
  return Ok{};
}

Result<void> rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
  return Ok{};
}

// Steps of the staging between the clean start and the clean end.
Result<void> stage(const fs::path& dir, const fs::path& appimage, const fs::path& work,
                   const UpdateRecord& record, std::string_view package) {
  // The file must be closed before it is run: Linux refuses to execute a file that is still open
  // for writing.
  if (auto ok = write_new_file(appimage, package, 0755); !ok) return ok;

  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return fail(os_error_text(ec));

  ChildCommand extract;
  extract.program = appimage.string();
  extract.args = {"--appimage-extract"};
  // --appimage-extract writes squashfs-root into the current folder, so the working folder decides
  // where the tree appears.
  extract.cwd = work;
  apply_child_env(extract);
  // The new AppImage must unpack itself, not be taken for the running one.
  extract.remove_env("APPIMAGE").remove_env("APPDIR").remove_env("LD_LIBRARY_PATH");
  extract.stdin_mode = extract.stdout_mode = extract.stderr_mode = ChildStdio::Null;
  auto child = spawn_child(extract);
  if (!child) return fail(std::move(child).error());
  auto status = child->wait();
  if (!status) return fail(std::move(status).error());

  const fs::path root = work / "squashfs-root";
  // A successful exit is not enough; AppRun must be there too. With `ec` passed, a missing file
  // gives false instead of an exception.
  if (!status->success() || !fs::is_regular_file(root / "AppRun", ec)) {
    return fail(std::string(kNotExtracted));
  }

  const fs::path version_file = root / kVersionFile;
  // Written while the tree is still in the scratch folder, so the staged folder never appears
  // without its version. O_TRUNC replaces a file of that name that came in the package.
  UniqueFd fd(
      ::open(version_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail(os_error_text(errno));
  if (auto w = write_all_or_text(fd.get(), record.version); !w) return w;
  if (::close(fd.release()) != 0 && errno != EINTR) return fail(os_error_text(errno));

  const fs::path staged = dir / kStagedApp;
  // rename cannot replace a folder that has content, so one left by an earlier update goes first.
  if (fs::exists(staged, ec)) {
    fs::remove_all(staged, ec);
    if (ec) return fail(os_error_text(ec));
  }
  // The AppImage takes its final name only after the unpacked tree is in place.
  if (auto ok = rename_path(root, staged); !ok) return ok;
  return rename_path(appimage, dir / kAppImage);
}

Result<void> prepare_extracted(const Extracted& mode, const UpdateRecord& record,
                               std::string_view package) {
  const fs::path dir = mode.dir;
  const fs::path appimage = dir / kNewAppImage;
  const fs::path work = dir / (std::string(kExtractPrefix) + std::to_string(::getpid()));
  auto clean = [&] {
    std::error_code ignored;
    fs::remove(appimage, ignored);
    fs::remove_all(work, ignored);
  };
  // Leftovers of an interrupted run would make the O_EXCL create fail. The second call removes
  // partial work after a failure; after a success both results have been renamed away and only the
  // scratch folder is left to delete.
  clean();
  auto staged = stage(dir, appimage, work, record, package);
  clean();
  if (!staged) return fail(std::string(kPrepareFailed) + staged.error());
  return Ok{};
}

}  // namespace

std::optional<fs::path> replacement_folder(const InstallMode& mode) {
  if (const auto* extracted = std::get_if<Extracted>(&mode)) return fs::path(extracted->dir);
  if (!std::holds_alternative<Bundle>(mode)) return std::nullopt;
  const char* appimage = std::getenv("APPIMAGE");
  if (!appimage || !*appimage) return std::nullopt;
  // "/opt/k.AppImage" gives "/opt"; a bare "k.AppImage" has no parent, so the current folder
  // stands for it.
  fs::path folder = fs::path(appimage).parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

Result<void, int> probe_folder(const fs::path& folder) {
  // The process id and a random id keep probes that run at the same time from meeting on one name.
  const fs::path probe =
      folder / (".kestrun-teste-" + std::to_string(::getpid()) + "-" + uuid_v4());
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(errno);
  fd.reset();
  if (::unlink(probe.c_str()) != 0) return fail(errno);
  return Ok{};
}

std::string_view unwritable_folder_message(int error) {
  if (error == EACCES || error == EPERM || error == EROFS) return kReadOnlyFolder;
  return kUnwritableFolder;
}

Result<void> prepare_update(const Updater& updater, const UpdateRecord& record,
                            std::string_view package, const InstallMode& mode) {
  if (auto* extracted = std::get_if<Extracted>(&mode)) {
    return prepare_extracted(*extracted, record, package);
  }
  if (std::holds_alternative<Bundle>(mode)) {
    const char* appimage = std::getenv("APPIMAGE");
    // replacement_folder gives no folder in this same case, so the flow skips its probe and the
    // missing variable is reported here.
    if (!appimage || !*appimage) {
      return fail(update_error_message({UpdaterErrorKind::Other, "APPIMAGE não está definido"}));
    }
    if (auto ok = updater.install(record, package, appimage); !ok) {
      return fail(update_error_message(ok.error()));
    }
    return Ok{};
  }
  return fail(std::get<Unsupported>(mode).reason);
}

}  // namespace kestrun::setup
