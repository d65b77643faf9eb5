/*
 * Turns the folder paths the build defines as macros into strings, each built on first use.
 */
#include "unit/support/test_dirs.hpp"

namespace kestrun_test {

const std::string& test_binary_dir() {
  static const std::string dir = KESTRUN_TEST_BINARY_DIR;
  return dir;
}

const std::string& test_source_dir() {
  static const std::string dir = KESTRUN_TEST_SOURCE_DIR;
  return dir;
}

}  // namespace kestrun_test
