// Small pieces every native benchmark uses: the median of its runs, and
// running a floor's command to its end.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "src/core/process/child.hpp"

namespace kestrun_bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `program` with `args` (looked up in PATH) and waits; true when it
// exited with 0.
inline bool run_succeeds(std::string program, std::vector<std::string> args) {
  kestrun_lib::ChildCommand command;
  command.program = std::move(program);
  command.args = std::move(args);
  auto child = kestrun_lib::spawn_child(command);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

}  // namespace kestrun_bench
