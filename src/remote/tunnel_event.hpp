// What the quick-tunnel worker reports to its supervisor, over a queue that
// never makes the worker wait.
#pragma once

#include <optional>
#include <string>

#include "peer/async/async.hpp"

namespace kestrun::remote {

struct TunnelEvent {
  enum class Kind {
    Downloading,  // the program is being fetched
    Starting,     // an attempt to start it begins
    Up,           // the public address passed its check
    Retrying,     // an attempt failed; another follows after the backoff
    Failed,       // a failure with flags (version no longer accepted, or preparing failed)
  };
  Kind kind = Kind::Starting;
  std::string url{};                   // Up
  std::optional<std::string> error{};  // Retrying, Failed
  bool expired = false;                // Failed
  bool retry = false;                  // Failed

  static TunnelEvent downloading() { return {Kind::Downloading}; }
  static TunnelEvent starting() { return {Kind::Starting}; }
  static TunnelEvent up(std::string url) { return {Kind::Up, std::move(url)}; }
  static TunnelEvent retrying(std::optional<std::string> error) {
    return {Kind::Retrying, {}, std::move(error)};
  }
  static TunnelEvent failed(std::optional<std::string> error, bool expired, bool retry) {
    return {Kind::Failed, {}, std::move(error), expired, retry};
  }
  bool operator==(const TunnelEvent&) const = default;
};

using TunnelEventSender = async::Sender<TunnelEvent>;
using TunnelEvents = async::Receiver<TunnelEvent>;

}  // namespace kestrun::remote
