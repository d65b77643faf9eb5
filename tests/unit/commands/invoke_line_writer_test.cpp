// kestrun-invoke's line writer: whole lines, and no memory kept of a large
// reply that had to wait for another's write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "programs/kestrun-invoke/line_writer.hpp"

namespace {

using kestrun::invoke::LineWriter;
using namespace std::chrono_literals;

TEST(InvokeLineWriter, ALargeReplyThatWaitedLeavesNoMemoryBehind) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Never destroyed, as in the program: its writer thread lives on.
  auto* writer = new LineWriter(fds[1]);
  const std::string first(4u << 20, 'a'), second(4u << 20, 'b');
  const std::string newline = "\n";
  auto reply = [writer, &newline](const std::string& text) {
    const iovec pieces[] = {{const_cast<char*>(text.data()), text.size()},
                            {const_cast<char*>(newline.data()), newline.size()}};
    writer->gather(pieces);
  };
  std::thread a([&] { reply(first); });
  // The first reply fills the pipe, which nobody reads yet: it is being
  // written when the second comes.
  const int capacity = ::fcntl(fds[0], F_GETPIPE_SZ);
  int queued = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       queued < capacity && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
    ::ioctl(fds[0], FIONREAD, &queued);
  }
  EXPECT_EQ(queued, capacity);
  std::thread b([&] { reply(second); });
  std::string got;
  char buffer[65536];
  while (got.size() < first.size() + second.size() + 2) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  a.join();
  b.join();
  EXPECT_TRUE(got == first + "\n" + second + "\n") << "the lines were cut or mixed";
  EXPECT_LE(writer->held_bytes(), 2 * LineWriter::kMaxBuffered);
  ::close(fds[0]);
}

}  // namespace
