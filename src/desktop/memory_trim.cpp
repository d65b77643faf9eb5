#include "src/desktop/memory_trim.hpp"

#include <glib.h>
#include <malloc.h>

namespace kestrun::desktop {

namespace {

// Often enough to follow a day's bursts; a trim with nothing to give back
// costs a walk over the allocator's free lists.
constexpr guint kTrimIntervalSeconds = 30;
// Start-up (the page's files decoded, its first commands answered) is over
// within a few seconds and leaves the most memory freed at once; the first
// trim does not wait for the interval.
constexpr guint kFirstTrimSeconds = 10;

gboolean trim(gpointer) {
  malloc_trim(0);
  return G_SOURCE_CONTINUE;
}

gboolean trim_once(gpointer) {
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

}  // namespace

void start_memory_trim() {
  g_timeout_add_seconds(kFirstTrimSeconds, &trim_once, nullptr);
  g_timeout_add_seconds(kTrimIntervalSeconds, &trim, nullptr);
}

}  // namespace kestrun::desktop
