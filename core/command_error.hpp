// The failure of every command: one human sentence, sent to the interface as a
// JSON string. Command bodies return CmdResult<T>.
#pragma once

#include <string>

#include "core/result.hpp"

namespace kestrun {

struct CommandError {
  std::string message;

  CommandError() = default;
  CommandError(std::string text) : message(std::move(text)) {}
  CommandError(const char* text) : message(text) {}
  bool operator==(const CommandError&) const = default;
};

template <class T>
using CmdResult = Result<T, CommandError>;

}  // namespace kestrun
