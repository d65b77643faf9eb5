/*
 * Formats error numbers; codes of the system and generic categories pass through the int overload,
 * so both share one form.
 */
#include "core/system/os_error.hpp"

namespace kestrun {

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace kestrun
