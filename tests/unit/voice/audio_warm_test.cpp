/*
 * Checks the audio library's warm-up, whose finished mark is shared by the whole process. A run
 * logs its outcome and sets the mark whether or not the library loads, and a readiness wait ends
 * true once the mark is set or false at its deadline. The tests reach that wait directly through a
 * coroutine on the runtime, or through the dispatcher's audio_ready command. Each test starts with
 * the mark cleared, so its order of waiting and finishing decides the answer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime/runtime.hpp"
#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/voice/audio_warm.hpp"
#include "tests/unit/commands/harness.hpp"
#include "tests/unit/voice/fake_capture.hpp"
#include "tests/unit/voice/voice_log.hpp"

using namespace kestrun;
using namespace kestrun::commands;
using namespace kestrun::runtime;
using namespace kestrun::voice;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWarmArea = "kestrun_lib::audio_warm";

// Runs the coroutine on the runtime and blocks the calling thread on its future. Call it from the
// test thread: from a runtime thread, get() would hold the very kind of thread the coroutine
// needs.
bool ready_within(std::chrono::steady_clock::duration deadline) {
  auto answer = boost::asio::co_spawn(Runtime::get().executor(), audio_warm::audio_ready(deadline),
                                      boost::asio::use_future);
  return answer.get();
}

// Answers of calls dispatched without waiting for them.
struct Answers {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> got;
  std::size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// Returns as soon as the call is dispatched; the answer lands in the list later, from whichever
// thread resolves it. The resolver shares ownership of the list, so a late answer still has
// somewhere to go.
void dispatch_detached(const Dispatcher& d, const std::string& name,
                       const std::shared_ptr<Answers>& answers) {
  kestrun::shell::Call call;
  call.name = name;
  call.resolver = kestrun::shell::Resolver([answers](bool ok, std::string text) {
    std::lock_guard lock(answers->mu);
    answers->got.emplace_back(ok, std::move(text));
  });
  ASSERT_TRUE(d.dispatch_command(call));
}

// Finishing in TearDown releases waits that a failed test may have left pending, so they do not
// linger into the next one.
class AudioWarm : public ::testing::Test {
 protected:
  void SetUp() override { audio_warm::testing::reset(); }
  void TearDown() override { audio_warm::set_finished(); }
  logx_test::GlobalSink sink;
};

}  // namespace

TEST_F(AudioWarm, RealLibraryInitialisesAndCountsAsReady) {
  audio_warm::run();
  auto lines = voice_test::wait_for_messages(sink, kWarmArea, "audio.warm ", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("audio.warm ok=true ms=")) << lines[0];
  EXPECT_TRUE(audio_warm::finished());
  EXPECT_TRUE(ready_within(60s));
}

TEST_F(AudioWarm, MissingLibraryIsLoggedAndStillCountsAsReady) {
  audio_warm::run("libkestrun-no-such-library.so.0");
  auto lines = voice_test::wait_for_messages(sink, kWarmArea, "audio.warm ", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("audio.warm ok=false ms=")) << lines[0];
  EXPECT_TRUE(ready_within(60s));
}

TEST_F(AudioWarm, WaitEndsFalseAtTheDeadlineAndTrueOnceFinished) {
  // Nothing has finished yet, so this wait must use up its 50 ms. The same wait after set_finished
  // shows that the mark, not the elapsed time, turns the answer to true.
  EXPECT_FALSE(ready_within(50ms));
  audio_warm::set_finished();
  EXPECT_TRUE(ready_within(50ms));
}

TEST_F(AudioWarm, ManyWaitingCallsHoldNoThreadAndAllAnswerTrue) {
  auto states = std::make_shared<kestrun::shell::StateRegistry>();
  register_managed_states(*states);
  auto d = Dispatcher::with_all_commands(make_context(states, nullptr));

  auto waiting = std::make_shared<Answers>();
  // If each wait held a runtime thread, 200 of them could leave none for the commands that follow.
  for (int i = 0; i < 200; ++i) dispatch_detached(*d, "audio_ready", waiting);

  // The runtime is free for other commands meanwhile.
  for (int i = 0; i < 3; ++i) {
    auto other = kestrun_test::invoke(*d, "brel_kill_all");
    EXPECT_TRUE(other.ok) << other.text;
  }
  // No answer yet proves the 200 calls were still waiting while the other commands completed, not
  // that they had ended early.
  EXPECT_EQ(waiting->count(), 0u);

  audio_warm::set_finished();
  ASSERT_TRUE(voice_test::wait_until([&] { return waiting->count() == 200; }));
  // Read without the mutex: count() has just seen all 200 answers under it, and no further call is
  // pending that could append.
  for (const auto& [ok, text] : waiting->got) {
    EXPECT_TRUE(ok);
    EXPECT_EQ(text, "true");
  }
  EXPECT_EQ(kestrun_test::invoke(*d, "audio_ready").text, "true");
}
