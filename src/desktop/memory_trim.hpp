#pragma once
// Gives memory that the program's allocator holds but no longer uses back to
// the system now and then, so a burst of work (a long streamed turn, a large
// listing) does not stay in the process for the rest of the day.

namespace kestrun::desktop {

// Starts the periodic trim on the main loop; call once, on the main thread.
void start_memory_trim();

}  // namespace kestrun::desktop
