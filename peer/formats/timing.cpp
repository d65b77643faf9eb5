/*
 * Derives scaled copies of the time constants and reads the wall clock in whole seconds; the size
 * check at the end ties the field list in scaled() to the struct.
 */
#include "peer/formats/timing.hpp"

#include <algorithm>
#include <cmath>

namespace kestrun::formats {

namespace {
// Rounds to the nearest millisecond and never goes below 1, so a tiny factor cannot produce a zero
// wait: 50 ms times 0.001 is 0.05, rounds to 0 and becomes 1.
std::chrono::milliseconds scale(std::chrono::milliseconds d, double factor) {
  auto v = static_cast<std::int64_t>(std::llround(static_cast<double>(d.count()) * factor));
  return std::chrono::milliseconds(std::max<std::int64_t>(1, v));
}
}  // namespace

Timing Timing::scaled(double f) const {
  Timing t = *this;
  // The pointers refer to the copy, so the original stays unchanged. One shared factor keeps the
  // order between durations, though very small factors can make them equal at 1 ms.
  for (auto* d : {&t.idle_timeout,         &t.keep_alive,         &t.drain_limit,
                  &t.control_stream_wait,  &t.request_reply,      &t.path_sample,
                  &t.file_request_read,    &t.file_answer,        &t.pairing_window,
                  &t.pairing_step,         &t.pairing_close_wait, &t.relay_accept_retry,
                  &t.relay_header,         &t.relay_watch,        &t.record_ttl,
                  &t.record_republish,     &t.request_max_age,    &t.move_wait,
                  &t.relay_test,           &t.tunnel_address,     &t.tunnel_check,
                  &t.tunnel_check_retry,   &t.tunnel_check_sleep, &t.tunnel_http,
                  &t.tunnel_backoff_first, &t.tunnel_backoff_max, &t.tunnel_grace,
                  &t.tunnel_report,        &t.shared_blob_grace,  &t.shared_max_age,
                  &t.shared_tmp_max_age})
    *d = scale(*d, f);
  return t;
}

std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast to unsigned would wrap to a huge time.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace kestrun::formats

// scaled() lists every field; a new field must join that list.
static_assert(sizeof(kestrun::formats::Timing) == 31 * sizeof(std::chrono::milliseconds));
