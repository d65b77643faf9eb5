#pragma once

#include <string>

namespace kestrun_test {

// The build and source folders of this checkout. Only test_dirs.cpp knows
// them, so every other test object is the same in any checkout and the
// compiler cache can share it.
const std::string& test_binary_dir();
const std::string& test_source_dir();

// The agent stand-in program the tests run in place of the agent.
inline std::string brel_standin_path() {
  return test_binary_dir() + "/programs/brel-standin/brel";
}

}  // namespace kestrun_test
