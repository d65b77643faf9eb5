// Where the level meter gets its audio: the default input device, opened with
// its default configuration, delivering interleaved buffers on a capture
// thread of its own. ALSA in the application (alsa_capture.hpp); a scripted
// source in the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "src/voice/level.hpp"

namespace kestrun::voice {

struct InputConfig {
  std::string device;  // the device's name as logged ("default" for ALSA's)
  SampleFormat format = SampleFormat::f32;
  std::uint16_t channels = 1;
  std::uint32_t rate = 48000;  // Hz
};

// Called on the capture thread, one buffer at a time.
using DataCallback = std::function<void(const SampleSpan& samples)>;
// Called on the capture thread when the stream reports a fault; capture goes
// on when it can.
using ErrorCallback = std::function<void(std::string_view error)>;

// A running stream. Destroying it stops capture and closes the device; the
// callbacks are not called once the destructor has returned.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
};

// An opened input device, not capturing yet.
class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  virtual const InputConfig& config() const = 0;
  // Builds and starts the stream in config(); the error is the library's text.
  virtual Result<std::unique_ptr<CaptureStream>, std::string> start(DataCallback on_data,
                                                                    ErrorCallback on_error) = 0;
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // The default input device in its default configuration, or the library's
  // error text.
  virtual Result<std::unique_ptr<CaptureDevice>, std::string> open_default_input() = 0;
};

}  // namespace kestrun::voice
