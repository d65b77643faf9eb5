/*
 * Drives the voice meter with scripted capture sources, so no sound card is involved. A start
 * opens the source and registers a generation, the stream's buffers become levels passed to the
 * emit callback, and a stop or the run limit ends the meter with a close line in the log. The
 * registration is shared by the whole process, so each test begins and ends with a stop. Closing
 * happens on the meter's own thread, which is why tests wait for the log line before they check
 * final counts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "src/voice/voice_meter.hpp"
#include "tests/unit/voice/fake_capture.hpp"
#include "tests/unit/voice/voice_log.hpp"

using namespace kestrun::voice;
using namespace std::chrono_literals;
using voice_test::FakeScript;
using voice_test::FakeSource;
using voice_test::wait_for_messages;

namespace {

constexpr const char* kMeterArea = "kestrun_lib::voice_meter";

// Filled from the emit callback while the test reads it, hence the mutex around both.
struct MeterRecorder {
  std::mutex mu;
  std::vector<float> levels;
  std::size_t count() {
    std::lock_guard lock(mu);
    return levels.size();
  }
};

class VoiceMeter : public ::testing::Test {
 protected:
  void SetUp() override { voice_meter::stop(); }
  void TearDown() override { voice_meter::stop(); }

  // The callback holds the recorder by shared pointer, so a level sent while the fixture is being
  // torn down still has a valid target. Returning true reports the level as delivered, which is
  // what lets it count in the close line.
  voice_meter::MeterOptions options_for(const std::shared_ptr<FakeSource>& source) {
    voice_meter::MeterOptions o;
    o.source = source;
    o.emit = [r = recorder](float level) {
      std::lock_guard lock(r->mu);
      r->levels.push_back(level);
      return true;
    };
    return o;
  }

  // Waits (up to 10 s) for the meter thread to have logged `n` close lines.
  std::vector<std::string> closes(std::size_t n) {
    // The count covers all close lines in this test's log, not just new ones: after a second meter
    // has ended, ask for 2.
    return wait_for_messages(sink, kMeterArea, "voice.meter.close ", n);
  }

  logx_test::GlobalSink sink;
  std::shared_ptr<MeterRecorder> recorder = std::make_shared<MeterRecorder>();
};

// Each buffer is 480 samples at full scale, 10 ms of audio at 48000 Hz. Without pacing they arrive
// back to back; loud(1000, 5ms) lasts about 5 s, long enough to still be running when a test stops
// it.
FakeScript loud(std::size_t buffers, std::chrono::milliseconds pacing = 0ms) {
  FakeScript s;
  s.buffers.assign(buffers, voice_test::square(480));
  s.pacing = pacing;
  return s;
}

}  // namespace

TEST_F(VoiceMeter, SecondStartWhileRunningAnswersNullAndOpensNothing) {
  auto source = std::make_shared<FakeSource>(loud(3));
  ASSERT_TRUE(voice_meter::start(options_for(source)));
  auto opens = wait_for_messages(sink, kMeterArea, "voice.meter.open ", 1);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0], "voice.meter.open device=fake format=f32 channels=1 rate=48000");
  auto generation = voice_meter::current_generation();
  ASSERT_TRUE(generation);

  // A separate source with its own counters shows whether the second start touched it, and the
  // unchanged generation shows that the first meter was kept.
  auto other = std::make_shared<FakeSource>(loud(3));
  EXPECT_TRUE(voice_meter::start(options_for(other)));
  EXPECT_EQ(other->counters->opened.load(), 0);
  EXPECT_EQ(voice_meter::current_generation(), generation);

  // The first buffer is sent at once, at full scale.
  ASSERT_TRUE(
      voice_test::wait_until([&] { return source->counters->buffers_delivered.load() == 3; }));
  // Three unpaced buffers can fall within one slot of the throttle, so only the first level is
  // certain.
  ASSERT_GE(recorder->count(), 1u);
  {
    std::lock_guard lock(recorder->mu);
    EXPECT_EQ(recorder->levels[0], 1.0f);
  }

  voice_meter::stop();
  EXPECT_FALSE(voice_meter::current_generation());
  // Wait for the close line before comparing counts: until then the meter's thread may still be
  // finishing.
  auto closed = closes(1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(
      closed[0].rfind("voice.meter.close levels=" + std::to_string(recorder->count()) + " ms=", 0),
      0u)
      << closed[0];
  EXPECT_TRUE(closed[0].ends_with(" timeout=false")) << closed[0];
  // The stream is already dropped by the time the close line can be read, so the microphone is not
  // held after it.
  EXPECT_EQ(source->counters->running.load(), 0);
}

TEST_F(VoiceMeter, StopThenStartGivesANewMeterWhileTheOldOneCloses) {
  auto first = std::make_shared<FakeSource>(loud(1000, 5ms));
  ASSERT_TRUE(voice_meter::start(options_for(first)));
  auto old_generation = voice_meter::current_generation();
  ASSERT_TRUE(old_generation);

  // The new start follows at once, without waiting for the close line, so the two meters may
  // overlap. That overlap is the case under test.
  voice_meter::stop();
  auto second = std::make_shared<FakeSource>(loud(1000, 5ms));
  ASSERT_TRUE(voice_meter::start(options_for(second)));
  auto new_generation = voice_meter::current_generation();
  ASSERT_TRUE(new_generation);
  // Differing generations are what tell the new registration from the old one.
  EXPECT_NE(*new_generation, *old_generation);
  EXPECT_EQ(second->counters->opened.load(), 1);

  // The old meter's close leaves the new registration alone.
  ASSERT_EQ(closes(1).size(), 1u);
  EXPECT_EQ(voice_meter::current_generation(), new_generation);
  EXPECT_EQ(first->counters->running.load(), 0);
  // The second stream must survive the first one's close, with its own counters still showing one
  // running stream.
  EXPECT_EQ(second->counters->running.load(), 1);

  voice_meter::stop();
  EXPECT_EQ(closes(2).size(), 2u);
  EXPECT_FALSE(voice_meter::current_generation());
}

// "open" fails in open_default_input and "build" in the device's start. The user sees the same
// message for both, while the log carries the source's own reason.
TEST_F(VoiceMeter, FailureToOpenOrBuildLeavesTheSlotEmpty) {
  struct Case {
    const char* name;
    bool open_fails;
  };
  for (auto c : {Case{"open", true}, Case{"build", false}}) {
    SCOPED_TRACE(c.name);
    FakeScript script = loud(1);
    if (c.open_fails)
      script.open_error = "no card here";
    else
      script.start_error = "no card here";
    auto source = std::make_shared<FakeSource>(script);
    auto r = voice_meter::start(options_for(source));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Não foi possível abrir o microfone");
    EXPECT_FALSE(voice_meter::current_generation());
  }
  // Both cases write to the same log, so two lines are expected, one from each pass. Once they are
  // there, the check for open lines below has a complete log to look at.
  auto failed = wait_for_messages(sink, kMeterArea, "voice.meter.failed ", 2);
  EXPECT_EQ(failed, (std::vector<std::string>{"voice.meter.failed no card here",
                                              "voice.meter.failed no card here"}));
  EXPECT_TRUE(
      voice_test::messages_starting(voice_test::records_of(sink, kMeterArea), "voice.meter.open")
          .empty());
}

// The start gives up after 20 ms while the device needs 300 ms to open. The caller gets an error,
// yet the meter keeps its registration, because its thread is still busy opening the device.
TEST_F(VoiceMeter, SlowOpenStaysRegisteredUntilALaterStop) {
  FakeScript script = loud(1000, 5ms);
  script.open_delay = 300ms;
  auto source = std::make_shared<FakeSource>(script);
  auto o = options_for(source);
  o.start_wait = 20ms;
  auto r = voice_meter::start(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "O microfone demorou a responder");
  auto failed = wait_for_messages(sink, kMeterArea, "voice.meter.failed ", 1);
  EXPECT_EQ(failed, std::vector<std::string>{"voice.meter.failed slow"});
  // Taken while the open is still pending or just done; the later comparison shows that the late
  // open did not register a second generation.
  auto generation = voice_meter::current_generation();
  EXPECT_TRUE(generation);

  // The device opens late and the meter runs; a new start opens nothing.
  EXPECT_EQ(wait_for_messages(sink, kMeterArea, "voice.meter.open ", 1).size(), 1u);
  auto other = std::make_shared<FakeSource>(loud(1));
  EXPECT_TRUE(voice_meter::start(options_for(other)));
  EXPECT_EQ(other->counters->opened.load(), 0);
  EXPECT_EQ(voice_meter::current_generation(), generation);

  // A start that reported failure still needs this stop, since the meter went on to run.
  voice_meter::stop();
  EXPECT_EQ(closes(1).size(), 1u);
  EXPECT_FALSE(voice_meter::current_generation());
}

// The script lasts about 5 s (1000 buffers, 5 ms apart) against a limit of 100 ms, so the limit
// ends the run, not a lack of buffers. No stop is called before the close line, and the slot must
// be empty all the same.
TEST_F(VoiceMeter, RunLimitEndsTheMeterWithTimeoutTrue) {
  auto source = std::make_shared<FakeSource>(loud(1000, 5ms));
  auto o = options_for(source);
  o.run_limit = 100ms;
  ASSERT_TRUE(voice_meter::start(o));
  auto closed = closes(1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(closed[0].ends_with(" timeout=true")) << closed[0];
  EXPECT_FALSE(voice_meter::current_generation());
  EXPECT_EQ(source->counters->running.load(), 0);
}

// The script reports faults 0 and 1 before its first buffer. Three delivered buffers then show
// that capture went on after both.
TEST_F(VoiceMeter, StreamErrorsAreLoggedOnceAndCaptureGoesOn) {
  FakeScript script = loud(3);
  script.stream_errors = 2;
  auto source = std::make_shared<FakeSource>(script);
  ASSERT_TRUE(voice_meter::start(options_for(source)));
  ASSERT_TRUE(
      voice_test::wait_until([&] { return source->counters->buffers_delivered.load() == 3; }));
  EXPECT_GE(recorder->count(), 1u);
  voice_meter::stop();
  // With the meter closed, a line for fault 1 would already be in the log, so finding just fault 0
  // proves that the second was left out.
  ASSERT_EQ(closes(1).size(), 1u);
  auto stream = voice_test::messages_starting(voice_test::records_of(sink, kMeterArea),
                                              "voice.meter.stream ");
  EXPECT_EQ(stream, std::vector<std::string>{"voice.meter.stream fake stream fault 0"});
}
