#include "src/desktop/memory_trim.hpp"

#include <glib.h>
#include <malloc.h>

namespace kestrun_lib {

namespace {

// Often enough to follow a day's bursts; a trim with nothing to give back
// costs a walk over the allocator's free lists.
constexpr guint kTrimIntervalSeconds = 30;

gboolean trim(gpointer) {
  malloc_trim(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void start_memory_trim() {
  g_timeout_add_seconds(kTrimIntervalSeconds, &trim, nullptr);
}

}  // namespace kestrun_lib
