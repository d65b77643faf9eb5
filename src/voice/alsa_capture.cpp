/*
 * Captures sound from ALSA's "default" PCM on a thread of its own. open_default_input settles the
 * hardware parameters and gives the PCM to an AlsaDevice; start sets it running and moves it into
 * an AlsaStream, whose thread polls the device together with an eventfd and hands what it reads to
 * the data callback. Both callbacks run on that thread. Destroying the stream signals the eventfd,
 * joins the thread and only then stops the PCM, so no callback runs once the destructor has
 * returned.
 */
#include "src/voice/alsa_capture.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "core/system/os_error.hpp"
#include "core/unique_fd.hpp"

namespace kestrun::voice {

namespace {

// A wish only: the device may settle on another rate, and InputConfig::rate carries the real one.
constexpr unsigned kPreferredRate = 48000;
constexpr unsigned kPeriodMicros = 10'000;
// At 48000 Hz a 10 ms period is 480 frames, so four make 1920 frames: about 40 ms for the thread
// to catch up before an overrun.
constexpr unsigned kPeriodsPerBuffer = 4;

struct FormatChoice {
  snd_pcm_format_t alsa;
  SampleFormat format;
};

// The order in which formats are tried: float first (no conversion in the
// device's plug layer), then the common integer widths.
constexpr std::array<FormatChoice, 8> kFormatOrder{{
    {SND_PCM_FORMAT_FLOAT_LE, SampleFormat::f32},
    {SND_PCM_FORMAT_S16_LE, SampleFormat::i16},
    {SND_PCM_FORMAT_S32_LE, SampleFormat::i32},
    {SND_PCM_FORMAT_U8, SampleFormat::u8},
    {SND_PCM_FORMAT_S8, SampleFormat::i8},
    {SND_PCM_FORMAT_U16_LE, SampleFormat::u16},
    {SND_PCM_FORMAT_U32_LE, SampleFormat::u32},
    {SND_PCM_FORMAT_FLOAT64_LE, SampleFormat::f64},
}};

// Must agree with the element types in samples_view. AlsaStream sizes its buffer by this figure,
// and too small a one would let snd_pcm_readi write past the end.
std::size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::i8:
    case SampleFormat::u8:
      return 1;
    case SampleFormat::i16:
    case SampleFormat::u16:
      return 2;
    case SampleFormat::i32:
    case SampleFormat::u32:
    case SampleFormat::f32:
      return 4;
    case SampleFormat::i64:
    case SampleFormat::u64:
    case SampleFormat::f64:
      return 8;
  }
  return 4;
}

// Copies nothing: the span points into the caller's bytes. `count` is in samples, not bytes, and
// `data` must be aligned for T.
template <class T>
SampleSpan span_of(const std::byte* data, std::size_t count) {
  return std::span<const T>(reinterpret_cast<const T*>(data), count);
}

SampleSpan samples_view(SampleFormat f, const std::byte* data, std::size_t count) {
  switch (f) {
    case SampleFormat::i8:
      return span_of<std::int8_t>(data, count);
    case SampleFormat::i16:
      return span_of<std::int16_t>(data, count);
    case SampleFormat::i32:
      return span_of<std::int32_t>(data, count);
    case SampleFormat::i64:
      return span_of<std::int64_t>(data, count);
    case SampleFormat::u8:
      return span_of<std::uint8_t>(data, count);
    case SampleFormat::u16:
      return span_of<std::uint16_t>(data, count);
    case SampleFormat::u32:
      return span_of<std::uint32_t>(data, count);
    case SampleFormat::u64:
      return span_of<std::uint64_t>(data, count);
    case SampleFormat::f32:
      return span_of<float>(data, count);
    case SampleFormat::f64:
      return span_of<double>(data, count);
  }
  return span_of<float>(data, count);
}

std::string alsa_error(int err) {
  return snd_strerror(err);
}

// unique_ptr does not call this for a null handle, so an AlsaDevice whose PCM has moved on closes
// nothing.
struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};

class AlsaStream final : public CaptureStream {
 public:
  // The buffer holds one period: 480 frames of 2 channels in f32 take 480 * 2 * 4 = 3840 bytes. It
  // is sized from config_, not from the parameter, which has been moved from by then; this relies
  // on config_ and period_ being declared before buffer_.
  AlsaStream(PcmHandle pcm, InputConfig config, snd_pcm_uframes_t period, UniqueFd wake,
             DataCallback on_data, ErrorCallback on_error)
      : pcm_(std::move(pcm)),
        config_(std::move(config)),
        period_(period),
        wake_(std::move(wake)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        buffer_(static_cast<std::size_t>(period) * config_.channels *
                sample_bytes(config_.format)) {}

  // Starts the capture thread; the error is the system's text.
  Result<void, std::string> launch() {
    try {
      // The thread keeps `this`, so the stream must stay at one address; AlsaDevice::start holds
      // it in a unique_ptr.
      thread_ = std::thread([this] { capture_loop(); });
    } catch (const std::system_error& e) {
      return fail(os_error_text(e.code()));
    }
    return Ok{};
  }

  // The order matters. The loop polls without a timeout, so join would never return without the
  // write, and the PCM may be dropped only once the thread has stopped reading. Must not run
  // inside a callback, since it joins the thread the callbacks run on.
  ~AlsaStream() override {
    std::uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) < 0) {
      // An eventfd write fails only on overflow, which one write cannot cause.
    }
    if (thread_.joinable()) thread_.join();
    snd_pcm_drop(pcm_.get());
  }

 private:
  void capture_loop() {
    pthread_setname_np(pthread_self(), "voice-capture");
    int pcm_fds = snd_pcm_poll_descriptors_count(pcm_.get());
    if (pcm_fds < 0) pcm_fds = 0;
    // Slot 0 is the stop signal and the device's descriptors follow, so watching a single entry
    // means waiting for the stop alone.
    std::vector<pollfd> fds(static_cast<std::size_t>(pcm_fds) + 1);
    fds[0] = pollfd{wake_.get(), POLLIN, 0};
    if (pcm_fds > 0) {
      snd_pcm_poll_descriptors(pcm_.get(), fds.data() + 1, static_cast<unsigned>(pcm_fds));
    }
    bool capturing = true;
    while (true) {
      // Once the device has failed for good, only the stop is waited for.
      nfds_t watched = capturing ? static_cast<nfds_t>(fds.size()) : 1;
      int n = ::poll(fds.data(), watched, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        report(os_error_text(errno));
        return;
      }
      // Checked before the device, so a stop wins over audio that is ready. The eventfd is not
      // read, as the thread ends here.
      if (fds[0].revents != 0) return;
      if (!capturing) continue;
      unsigned short revents = 0;
      // "default" may be a plugin whose raw poll events do not mean what they say; ALSA translates
      // them into the PCM's own.
      snd_pcm_poll_descriptors_revents(pcm_.get(), fds.data() + 1, static_cast<unsigned>(pcm_fds),
                                       &revents);
      // POLLERR goes on to the read as well, because it is snd_pcm_readi that returns the error
      // code recovery needs.
      if ((revents & (POLLIN | POLLERR)) == 0) continue;
      capturing = read_available();
    }
  }

  // Reads what the device has; false once it cannot go on.
  bool read_available() {
    // Asks for at most one period, which is all buffer_ holds. Anything beyond that is picked up
    // on the next round of the loop.
    snd_pcm_sframes_t frames = snd_pcm_readi(pcm_.get(), buffer_.data(), period_);
    if (frames == -EAGAIN) return true;
    if (frames < 0) {
      int err = static_cast<int>(frames);
      // Reported even when recovery then succeeds, so an error callback does not mean that capture
      // has ended.
      report(alsa_error(err));
      // An overrun or a suspend is recovered; anything else ends capture.
      if (snd_pcm_recover(pcm_.get(), err, 1) < 0) return false;
      // After an overrun, recovery leaves the PCM prepared but not running, so it has to be
      // started. After a resume it may be running already, where start can fail; the state check
      // accepts that case.
      return snd_pcm_start(pcm_.get()) >= 0 || snd_pcm_state(pcm_.get()) == SND_PCM_STATE_RUNNING;
    }
    // Frames to samples: 480 frames of 2 channels are 960 samples. A read may return fewer frames
    // than a period.
    std::size_t count = static_cast<std::size_t>(frames) * config_.channels;
    // The span is good only during the call, as the next read overwrites buffer_. Unlike
    // on_error_, on_data_ must be set.
    on_data_(samples_view(config_.format, buffer_.data(), count));
    return true;
  }

  void report(std::string_view error) {
    if (on_error_) on_error_(error);
  }

  PcmHandle pcm_;
  InputConfig config_;
  snd_pcm_uframes_t period_;
  UniqueFd wake_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::vector<std::byte> buffer_;  // one period, reused for every read
  std::thread thread_;
};

class AlsaDevice final : public CaptureDevice {
 public:
  AlsaDevice(PcmHandle pcm, InputConfig config, snd_pcm_uframes_t period)
      : pcm_(std::move(pcm)), config_(std::move(config)), period_(period) {}

  const InputConfig& config() const override { return config_; }

  Result<std::unique_ptr<CaptureStream>, std::string> start(DataCallback on_data,
                                                            ErrorCallback on_error) override {
    // The handle is empty once a stream has taken it, so a device yields one stream at most.
    if (!pcm_) return fail(std::string("the device was already started"));
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    int err = snd_pcm_sw_params_current(pcm_.get(), sw);
    // Makes poll wake for a whole period instead of for a few frames at a time.
    if (err >= 0) err = snd_pcm_sw_params_set_avail_min(pcm_.get(), sw, period_);
    if (err >= 0) err = snd_pcm_sw_params(pcm_.get(), sw);
    if (err >= 0) err = snd_pcm_prepare(pcm_.get());
    // Started explicitly because the loop polls before its first read; a PCM that is not running
    // would collect nothing to wake it.
    if (err >= 0) err = snd_pcm_start(pcm_.get());
    if (err < 0) return fail(alsa_error(err));
    // Non-blocking so the destructor's write cannot hang; close-on-exec so programs started later
    // do not inherit it.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail(os_error_text(errno));
    auto stream = std::make_unique<AlsaStream>(std::move(pcm_), config_, period_, UniqueFd(wake),
                                               std::move(on_data), std::move(on_error));
    // On failure the stream's destructor closes the PCM, so the device cannot be started again.
    // The earlier failures leave the PCM here, and start may be retried.
    if (auto launched = stream->launch(); !launched) return fail(launched.error());
    return std::unique_ptr<CaptureStream>(std::move(stream));
  }

 private:
  PcmHandle pcm_;
  InputConfig config_;
  snd_pcm_uframes_t period_;
};

class AlsaSource final : public CaptureSource {
 public:
  Result<std::unique_ptr<CaptureDevice>, std::string> open_default_input() override {
    snd_pcm_t* raw = nullptr;
    // Non-blocking: a card held by another program fails at once instead of
    // leaving the meter thread waiting in open for as long as it is held.
    int err = snd_pcm_open(&raw, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) return fail(alsa_error(err));
    PcmHandle pcm(raw);

    snd_pcm_hw_params_t* hw_raw = nullptr;
    if ((err = snd_pcm_hw_params_malloc(&hw_raw)) < 0) return fail(alsa_error(err));
    std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw(hw_raw);
    if ((err = snd_pcm_hw_params_any(pcm.get(), hw.get())) < 0) return fail(alsa_error(err));
    // Interleaved access is what snd_pcm_readi needs, and it gives buffer_ its layout of whole
    // frames.
    if ((err = snd_pcm_hw_params_set_access(pcm.get(), hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED)) <
        0)
      return fail(alsa_error(err));

    // Testing does not narrow the parameters, so the first match in the list wins: a device with
    // S16 and S32 but no float gets i16.
    const FormatChoice* chosen = nullptr;
    for (const auto& choice : kFormatOrder) {
      if (snd_pcm_hw_params_test_format(pcm.get(), hw.get(), choice.alsa) == 0) {
        chosen = &choice;
        break;
      }
    }
    if (!chosen) return fail(std::string("the device offers no supported sample format"));
    if ((err = snd_pcm_hw_params_set_format(pcm.get(), hw.get(), chosen->alsa)) < 0)
      return fail(alsa_error(err));

    unsigned rate = kPreferredRate;
    // Writes the rate it settled on back into `rate`: a device fixed at 44100 Hz gives 44100.
    if ((err = snd_pcm_hw_params_set_rate_near(pcm.get(), hw.get(), &rate, nullptr)) < 0)
      return fail(alsa_error(err));
    // The smallest count is one channel where the device offers mono, and 2 on a device that only
    // takes stereo.
    unsigned channels = 0;
    if ((err = snd_pcm_hw_params_get_channels_min(hw.get(), &channels)) < 0)
      return fail(alsa_error(err));
    if ((err = snd_pcm_hw_params_set_channels(pcm.get(), hw.get(), channels)) < 0)
      return fail(alsa_error(err));

    // Buffer sizes are a wish: a device that cannot honour them keeps its own.
    unsigned period_time = kPeriodMicros;
    (void)snd_pcm_hw_params_set_period_time_near(pcm.get(), hw.get(), &period_time, nullptr);
    snd_pcm_uframes_t period = 0;
    int dir = 0;
    // If the period is not settled yet, this query fails and the buffer size is left to the
    // device.
    if (snd_pcm_hw_params_get_period_size(hw.get(), &period, &dir) >= 0 && period > 0) {
      snd_pcm_uframes_t buffer = period * kPeriodsPerBuffer;
      (void)snd_pcm_hw_params_set_buffer_size_near(pcm.get(), hw.get(), &buffer);
    }
    // Up to here only the parameter set was changed; this call applies it to the device. The rate
    // and period are read back below because only now are they final.
    if ((err = snd_pcm_hw_params(pcm.get(), hw.get())) < 0) return fail(alsa_error(err));

    if ((err = snd_pcm_hw_params_get_rate(hw.get(), &rate, &dir)) < 0) return fail(alsa_error(err));
    if ((err = snd_pcm_hw_params_get_period_size(hw.get(), &period, &dir)) < 0)
      return fail(alsa_error(err));
    // A zero period would mean an empty buffer and reads of no frames. The fallback is 48000 / 100
    // = 480 frames.
    if (period == 0) period = kPreferredRate / 100;

    InputConfig config;
    config.device = "default";
    config.format = chosen->format;
    config.channels = static_cast<std::uint16_t>(channels);
    config.rate = rate;
    return std::unique_ptr<CaptureDevice>(
        std::make_unique<AlsaDevice>(std::move(pcm), std::move(config), period));
  }
};

}  // namespace

// Opens nothing yet: the device is first touched in open_default_input, so a missing card shows up
// there.
std::shared_ptr<CaptureSource> make_alsa_capture_source() {
  return std::make_shared<AlsaSource>();
}

}  // namespace kestrun::voice
