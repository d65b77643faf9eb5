// Session files that are not what they claim: an archive that inflates far
// beyond any real session, a FIFO under a session's name, and a line the
// strict parser refuses and the lenient one would nest without end. Each
// fails (or is skipped) on its own; nothing hangs, crashes or grows unbounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "src/stats/files.hpp"
#include "src/stats/session_list.hpp"
#include "src/stats/stats.hpp"
#include "support/stats_fixture.hpp"
#include "support/stats_reply.hpp"
#include "support/temp_tree.hpp"

using namespace kestrun::stats;
using namespace kestrun_test;
namespace fs = std::filesystem;

namespace {

// A gzip file of `text` repeated `times` times.
void write_gzip(const fs::path& path, const std::string& text, int times) {
  gzFile gz = gzopen(path.c_str(), "wb9");
  ASSERT_NE(gz, nullptr);
  for (int i = 0; i < times; ++i) {
    ASSERT_EQ(gzwrite(gz, text.data(), static_cast<unsigned>(text.size())),
              static_cast<int>(text.size()));
  }
  gzclose(gz);
}

class HostileSessionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "config");
    sessions_ = tmp_.path() / "agent" / "sessions" / "--w";
    fs::create_directories(sessions_);
    env_ = std::make_unique<ScopedStatsEnv>(tmp_.path() / "config", tmp_.path() / "agent");
  }

  // stats_get of `path` in a thread of its own, with a deadline: a read that
  // blocks is reported instead of stopping the test run. `unblock` is what
  // frees the blocked call afterwards.
  auto get_within_deadline(const std::string& path, const std::function<void()>& unblock)
      -> decltype(stats_get(path)) {
    auto call = std::async(std::launch::async, [path] { return stats_get(path); });
    if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      unblock();
      call.wait();
      ADD_FAILURE() << path << " blocked";
    }
    return call.get();
  }

  TempTree tmp_;
  fs::path sessions_;
  std::unique_ptr<ScopedStatsEnv> env_;
};

}  // namespace

TEST_F(HostileSessionFiles, InflationPastTheCapFailsThatReadAlone) {
  const fs::path bomb = sessions_ / "bomb.jsonl.gz";
  write_gzip(bomb, std::string(1 << 20, '\0'), 8);  // 8 MiB of zeros in a few KiB
  ASSERT_LT(fs::file_size(bomb), 64u * 1024);

  auto capped = read_session_bytes(bomb, 4u << 20);
  ASSERT_FALSE(capped);
  EXPECT_FALSE(capped.error().not_found);
  EXPECT_EQ(capped.error().message, "gzip: the inflated file is larger than 4194304 bytes");

  // Exactly at the cap is still read whole; real archives are far below it.
  auto whole = read_session_bytes(bomb, 8u << 20);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->size(), 8u << 20);
  EXPECT_GE(kMaxInflatedSessionBytes, std::size_t{256} << 20);

  // A sound archive next to it still answers.
  const fs::path good = sessions_ / "good.jsonl.gz";
  write_gzip(good, "{\"type\":\"message\",\"id\":\"e1\"}\n", 1);
  auto entry = stats_get("/api/session/entry?file=" + query_encoded(good.string()) + "&id=e1");
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(*entry, R"({"entry":{"id":"e1","type":"message"}})");
}

TEST_F(HostileSessionFiles, FifoUnderASessionNameFailsAtOnce) {
  const fs::path fifo = sessions_ / "pipe.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the write end lets a reader stuck in open() go on.
  auto unblock = [&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  };
  const std::string file = query_encoded(fifo.string());
  for (std::string path :
       {"/api/session/entry?file=" + file + "&id=x", "/api/session/trace?file=" + file}) {
    auto r = get_within_deadline(path, unblock);
    ASSERT_FALSE(r) << path << ": " << *r;
    EXPECT_EQ(r.error().message, "HTTP 500: not a regular file") << path;
  }
  // The session listing peeks at every file's head; the FIFO gives none.
  auto head = std::async(std::launch::async, [&] { return peek_session_head(fifo.string()); });
  if (head.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    unblock();
    ADD_FAILURE() << "peek_session_head blocked";
  }
  EXPECT_FALSE(head.get().cwd);
}

TEST_F(HostileSessionFiles, OverlongIntegerWithDeepNestingIsSkipped) {
  // simdjson refuses the integer; the fallback parser has no depth limit of
  // its own and the value would be written back out recursively.
  const std::string deep =
      "{\"type\":\"message\",\"id\":\"bad\",\"n\":123456789012345678901234567890,"
      "\"x\":" +
      std::string(100000, '[') + std::string(100000, ']') + "}";
  const fs::path file = sessions_ / "deep.jsonl";
  std::ofstream(file) << "{\"type\":\"session\",\"id\":\"s\",\"cwd\":\"/w\","
                         "\"timestamp\":\"2025-01-15T10:00:00.000Z\"}\n"
                      << deep << "\n"
                      << "{\"type\":\"message\",\"id\":\"ok\",\"parentId\":\"s\","
                         "\"n\":123456789012345678901234567890,\"message\":{\"role\":\"user\","
                         "\"content\":\"hi\",\"timestamp\":1736935201000}}\n";
  auto trace = stats_get("/api/session/trace?file=" + query_encoded(file.string()));
  ASSERT_TRUE(trace) << trace.error().message;
  auto reply = nlohmann::json::parse(*trace);
  // The wide integer alone still reads; the deep line is dropped.
  ASSERT_EQ(reply["tracks"].size(), 1u);
  EXPECT_EQ(reply["summary"]["turns"], 1);

  auto entry = stats_get("/api/session/entry?file=" + query_encoded(file.string()) + "&id=bad");
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message, R"(HTTP 404: {"error":"entry not found"})");
}
