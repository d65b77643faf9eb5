#pragma once
// Checks for the GUI test programs: they run inside the GTK main loop, so a
// failed check is counted and the program goes on to its end and its exit code.

#include <cstdio>

namespace kestrun_gui_test {
inline int failures = 0;

// The program's exit code after its checks: 1, with the count on stderr,
// when any failed.
inline int checks_exit_code() {
  if (failures) std::fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
}  // namespace kestrun_gui_test

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++::kestrun_gui_test::failures;                                        \
    }                                                                        \
  } while (0)
