// The shared readers never wait on a FIFO, socket or device that sits where a
// file is expected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <future>

#include "core/files/file_read.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun;
using kestrun_test::TempDir;
using kestrun_test::write_file;
namespace fs = std::filesystem;

namespace {

// Runs `read` and waits for it up to a deadline. A read still waiting then is
// a failure; a writer that opens and closes the FIFO releases it so the test
// can end.
template <class F>
auto within_deadline(const fs::path& fifo, F read) {
  auto pending = std::async(std::launch::async, read);
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waited on " << fifo;
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  return pending.get();
}

}  // namespace

TEST(ReadWholeFile, RefusesWhatIsNotARegularFileAtOnce) {
  TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socket_path = dir / "sock";
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  write_file(dir / "plain", "bytes");
  fs::create_directory(dir / "folder");

  struct Case {
    fs::path path;
    int error;  // 0: read
  };
  const Case cases[] = {
      {fifo, kNotRegularFile},
      {socket_path, ENXIO},  // a socket cannot even be opened
      {"/dev/null", kNotRegularFile},
      {dir / "folder", EISDIR},
      {dir / "missing", ENOENT},
      {dir / "plain", 0},
      // Cut at the NUL, the name would read "plain": refused before opening.
      {(dir / "plain").native() + std::string("\0.txt", 5), kNulInPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = within_deadline(fifo, [&] { return read_whole_file(c.path); });
    if (c.error == 0) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, "bytes");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  ::close(sock);
  EXPECT_EQ(read_error_text(kNotRegularFile), "not a regular file (a pipe, socket or device)");
  EXPECT_EQ(read_error_text(kNulInPath), "file name contained an unexpected NUL byte");
  EXPECT_EQ(read_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(OpenRegularFile, StatusComesFromTheOpenFile) {
  TempDir dir;
  write_file(dir / "f", "12345");
  fs::create_symlink("f", dir / "link");
  auto opened = open_regular_file(dir / "link");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status.st_size, 5);
  // The descriptor reads normally (not left non-blocking).
  EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
  char buf[8];
  EXPECT_EQ(::read(opened->fd.get(), buf, sizeof buf), 5);
}
