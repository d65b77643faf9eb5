// Session files and paths as a hostile or careless folder can hold them: a
// line nested far too deep, a named pipe in place of a session file, a path
// with an embedded NUL. Every command must answer, and only the bad line or
// path may be left out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <future>

#include "src/sessions/last_message.hpp"
#include "src/sessions/sessions.hpp"
#include "unit/sessions/fixture.hpp"

using namespace kestrun::sessions;
using namespace session_test;

namespace {

std::string deep_array(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Lines whose parse used to recurse without bound: an integer beyond 64 bits
// sends them to the slower parser, and the array below it is 100,000 deep.
std::vector<std::string> deep_lines() {
  const std::string deep = deep_array(100000);
  return {
      R"({"type":"message","id":"d1","parentId":"u1","n":123456789012345678901234567890,)"
      R"("message":{"role":"user","content":)" +
          deep + "}}\n",
      R"({"type":"message","id":"d2","parentId":"u1","message":{"role":"user","content":)" + deep +
          R"(},"n":123456789012345678901234567890})" + "\n",
      R"({"type":"custom_message","id":"d3","parentId":"u1","n":123456789012345678901234567890,)"
      R"("details":)" +
          deep + "}\n",
      R"({"message":{"role":"toolResult","toolCallId":"c","toolName":"edit","details":{"path":)" +
          deep + "}}}\n",
  };
}

TEST(SessionHostileInput, DeepLinesAreSkippedAsMalformed) {
  SessionHome home;
  fs::path file = home.app_dir() / "sessions" / "f" / "deep.jsonl";
  // Two deep lines come before the first prompt (which the listing reads,
  // within the first 512 KiB), the others after the last message.
  const auto deep = deep_lines();
  std::string content = header("s1").dump() + "\n";
  content += deep[0] + deep[1];
  json first = user_message("hello there");
  first["id"] = "u1";
  json reply = {
      {"type", "message"}, {"id", "a1"}, {"parentId", "u1"}, {"message", {{"role", "assistant"}}}};
  reply["message"]["content"] = json::parse(deep_array(40));
  content += lines({first, reply});
  content += deep[2] + deep[3];
  write_file(file, content);
  // The previews read the last 512 KiB: the deep user lines at the end.
  fs::path previewed = home.app_dir() / "sessions" / "f" / "previewed.jsonl";
  write_file(previewed, header("s2").dump() + "\n" + lines({first, reply}) + deep[0] + deep[1]);

  auto list = sessions_list(std::nullopt, false);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["firstPrompt"], "hello there");
  EXPECT_EQ((*list)[1]["firstPrompt"], "hello there");

  auto transcript = session_transcript(file.string());
  ASSERT_TRUE(transcript);
  ASSERT_EQ((*transcript)["messages"].size(), 2u) << "nesting within the bound still reads";
  EXPECT_EQ((*transcript)["messages"][1]["content"], json::parse(deep_array(40)));
  auto serialized = session_transcript_serialized(file.string());
  ASSERT_TRUE(serialized);
  EXPECT_EQ(json::parse(*serialized), *transcript);

  auto tail = session_tail(file.string(), 0);
  ASSERT_TRUE(tail);
  EXPECT_EQ((*tail)["offset"], content.size());

  auto last = session_last_messages({previewed.string()});
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)[previewed.string()]["text"], "hello there");

  auto touches = subagent_file_touches({file.string()});
  ASSERT_TRUE(touches);
  EXPECT_EQ((*touches)[file.string()], json::array());

  for (const auto& line : deep_lines()) {
    EXPECT_FALSE(parse_session_entry(line)) << line.substr(0, 80);
  }
}

// Runs a call that must not wait on the pipe; if it does, a writer opened
// here releases it so the test can end.
template <class F>
auto answered(const fs::path& fifo, F call) {
  auto pending = std::async(std::launch::async, call);
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "call waited on a named pipe";
    int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return pending.get();
}

TEST(SessionHostileInput, NamedPipeIsRefusedWithoutWaiting) {
  SessionHome home;
  fs::path folder = home.app_dir() / "sessions" / "f";
  fs::create_directories(folder);
  write_file(folder / "ok.jsonl", lines({header("s1"), user_message("hi")}));
  fs::path fifo = folder / "pipe.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string path = fifo.string();

  auto list = answered(fifo, [] { return sessions_list(std::nullopt, false); });
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  auto tail = answered(fifo, [&] { return session_tail(path, 0); });
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().message, "Não foi possível abrir a sessão: not a regular file");
  auto transcript = answered(fifo, [&] { return session_transcript_serialized(path); });
  ASSERT_FALSE(transcript);
  EXPECT_EQ(transcript.error().message, "Não foi possível abrir a sessão: not a regular file");
  EXPECT_EQ(*answered(fifo, [&] { return session_started_at(path); }), json(nullptr));
  EXPECT_EQ(*answered(fifo, [&] { return session_last_messages({path}); }), json::object());
  EXPECT_EQ(*answered(fifo, [&] { return subagent_file_touches({path}); }), json::object());
  // A folder named like a session file is no session file either.
  fs::create_directories(folder / "dir.jsonl");
  auto folder_transcript = session_transcript((folder / "dir.jsonl").string());
  ASSERT_FALSE(folder_transcript);
  EXPECT_EQ(folder_transcript.error().message,
            "Não foi possível abrir a sessão: not a regular file");
}

TEST(SessionHostileInput, PathWithNulIsRefused) {
  SessionHome home;
  fs::path file = home.app_dir() / "sessions" / "f" / "real.jsonl";
  write_file(file, lines({header("s1"), user_message("hi")}));
  // Cut at the NUL, the path names the real file.
  const std::string path = file.string() + std::string("\0other.jsonl", 12);

  for (auto result : {session_tail(path, 0), session_transcript(path)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "Não foi possível abrir a sessão: file name contained an unexpected NUL byte");
  }
  EXPECT_FALSE(session_transcript_serialized(path));
  EXPECT_EQ(*session_started_at(path), json(nullptr));
  EXPECT_EQ(*session_last_messages({path}), json::object());
  EXPECT_EQ(*subagent_file_touches({path}), json::object());
  // The same file named plainly is read.
  EXPECT_NE(*session_started_at(file.string()), json(nullptr));
  EXPECT_EQ(session_last_messages({file.string()})->size(), 1u);
}

}  // namespace
