// The meter over ALSA's "default" PCM without any sound card: the test's own
// ~/.asoundrc decides what "default" is.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/voice/voice_meter.hpp"
#include "tests/unit/commands/harness.hpp"
#include "tests/unit/support/test_env.hpp"
#include "tests/unit/voice/fake_capture.hpp"
#include "tests/unit/voice/voice_log.hpp"

using namespace kestrun;
using namespace kestrun::commands;
using kestrun_test::invoke;

namespace {

constexpr const char* kAlsaMeterArea = "kestrun_lib::voice_meter";

// Levels can arrive on the meter's thread while the test thread polls, so both sides go through
// the mutex. Each event keeps its label, name and payload as sent, in order of arrival.
struct RecordingEvents final : kestrun::shell::EventSink {
  struct Event {
    std::string label, name, payload;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu;
  std::vector<Event> events;
  // Shares the recording path of emit_to, so an event without a target shows up with an empty
  // label and can be told from one sent to "main".
  void emit(std::string_view name, std::string payload) override {
    (void)emit_to("", name, std::move(payload));
  }
  kestrun::Result<void> emit_to(std::string_view label, std::string_view name,
                                std::string payload) override {
    std::lock_guard lock(mu);
    events.push_back({std::string(label), std::string(name), std::move(payload),
                      std::chrono::steady_clock::now()});
    return kestrun::Ok{};
  }
  // Returns a copy, so callers can walk the events without holding the lock while new ones are
  // still being added.
  std::vector<Event> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
};

class AlsaMeter : public ::testing::Test {
 protected:
  // The order matters: HOME must point to the temporary directory before the cached configuration
  // is dropped, or ALSA could read the user's own file again. ALSA_CONFIG_PATH is cleared because
  // it replaces the list of configuration files, and with it the lookup of ~/.asoundrc.
  void SetUp() override {
    env.set("HOME", home.path().string());
    env.unset("ALSA_CONFIG_PATH");
    // ALSA keeps its configuration for the whole process: read the new HOME.
    snd_config_update_free_global();
    d = Dispatcher::with_all_commands(make_context(states, events));
  }
  // Runs while the fixture's members still exist, so the meter is told to stop before the events
  // and the temporary home go away. Dropping the cached configuration keeps this test's "default"
  // from leaking into later tests of the process.
  void TearDown() override {
    voice::voice_meter::stop();
    snd_config_update_free_global();
  }
  void write_asoundrc(const std::string& text) {
    kestrun_test::write_file(home / ".asoundrc", text);
  }

  // Members are destroyed from the bottom up: the dispatcher goes before the events and states it
  // was built with, and the environment before the directory HOME names.
  logx_test::GlobalSink sink;
  kestrun_test::TempDir home;
  kestrun_test::ScopedEnv env;
  std::shared_ptr<kestrun::shell::StateRegistry> states =
      std::make_shared<kestrun::shell::StateRegistry>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<Dispatcher> d;
};

}  // namespace

TEST_F(AlsaMeter, DefaultOnAMissingCardCannotBeOpened) {
  // The "!" replaces the stock definition of "default" instead of merging with it. The test relies
  // on the machine having no card with index 29.
  write_asoundrc("pcm.!default {\n  type hw\n  card 29\n}\n");
  auto r = invoke(*d, "voice_meter_start");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Não foi possível abrir o microfone");
  // A failed open must not leave a generation registered, or the next start would take the meter
  // for running.
  EXPECT_FALSE(voice::voice_meter::current_generation());
  auto failed = voice_test::wait_for_messages(sink, kAlsaMeterArea, "voice.meter.failed ", 1);
  ASSERT_EQ(failed.size(), 1u);
  // A message longer than its prefix has some text after the space; the wording comes from ALSA
  // and is not pinned.
  EXPECT_GT(failed[0].size(), std::strlen("voice.meter.failed ")) << "names the cause";
}

TEST_F(AlsaMeter, CapturesASquareWaveFedFromAFile) {
  // Four seconds of a full-scale square wave, in the format the meter picks
  // first (32-bit float), mono.
  std::vector<float> wave(4 * 48000);
  // 24 samples high, then 24 low: samples 0 to 23 are +1, 24 to 47 are -1, a period of 48 samples
  // or 1 kHz at 48000 Hz. Every sample squares to 1, so the RMS is 1 wherever a buffer is cut.
  for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = (i / 24) % 2 == 0 ? 1.0f : -1.0f;
  auto raw = home / "square.raw";
  // The temporary stream closes at the end of the statement, so the whole file is on disk before
  // ALSA opens it. It holds bare samples in native byte order, without a header.
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(wave.data()),
             static_cast<std::streamsize>(wave.size() * sizeof(float)));
  // The null PCM takes any configuration; the file plugin replaces what it
  // captures with the file's bytes.
  write_asoundrc(
      "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
      "  infile \"" +
      raw.string() + "\"\n  format \"raw\"\n}\n");

  // Taken before the start, so the measured time covers at least the meter's whole run and the
  // event limit at the end cannot be too tight.
  auto began = std::chrono::steady_clock::now();
  auto r = invoke(*d, "voice_meter_start");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  auto opens = voice_test::wait_for_messages(sink, kAlsaMeterArea, "voice.meter.open ", 1);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0], "voice.meter.open device=default format=f32 channels=1 rate=48000");

  ASSERT_TRUE(voice_test::wait_until([&] { return events->snapshot().size() >= 5; }));
  EXPECT_EQ(invoke(*d, "voice_meter_stop").text, "null");
  auto closed = voice_test::wait_for_messages(sink, kAlsaMeterArea, "voice.meter.close ", 1);
  ASSERT_EQ(closed.size(), 1u);
  // Read after the close line, when no more levels are due. With 0.5 s measured, the limit below
  // is 0.5 * 30 + 1 = 16 events: one sent at once and one for each 1/30 s slot.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  // Copied after the close line was seen, so the count logged there and the size of this list
  // describe the same finished run.
  auto sent = events->snapshot();
  EXPECT_TRUE(
      closed[0].starts_with("voice.meter.close levels=" + std::to_string(sent.size()) + " ms="))
      << closed[0];
  // The first buffer is the file's square wave: full scale.
  EXPECT_EQ(sent[0].label, "main");
  EXPECT_EQ(sent[0].name, "voice:level");
  EXPECT_EQ(sent[0].payload, R"({"level":1.0})");
  for (const auto& e : sent) {
    auto level = nlohmann::json::parse(e.payload)["level"].get<double>();
    EXPECT_GE(level, 0.0);
    EXPECT_LE(level, 1.0);
  }
  // null delivers as fast as it is read, so only the throttle limits events.
  EXPECT_LE(static_cast<double>(sent.size()), seconds * 30.0 + 1.0);
}
