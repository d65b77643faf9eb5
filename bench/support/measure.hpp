// Small pieces every native benchmark uses: the median of its runs, running a
// floor's command to its end, and giving up on a failed step.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/process/child.hpp"

namespace kestrun_bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `program` with `args` (looked up in PATH) and waits; true when it
// exited with 0.
inline bool run_succeeds(std::string program, std::vector<std::string> args) {
  kestrun::ChildCommand command;
  command.program = std::move(program);
  command.args = std::move(args);
  auto child = kestrun::spawn_child(command);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

// Thrown by need(); a benchmark's main catches it and exits with 1.
struct Fail {};

// Goes on when `r` holds a value; otherwise says which step failed and
// throws Fail.
template <class R>
void need(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed\n", what);
    throw Fail{};
  }
}

}  // namespace kestrun_bench
