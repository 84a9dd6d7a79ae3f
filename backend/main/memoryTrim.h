#pragma once

namespace startup {

/// Replaces the process, once, with itself (same PID, arguments and environment) started with
/// glibc's per-thread caches of freed blocks cut to one block of each size, unless the
/// environment already sizes them. Returns only when that is not needed or not possible (with a warning). Called first
/// thing in main.
void StartWithSmallThreadCaches(char** argv);

/// Keeps the allocator's arenas to small blocks: what is 16 KiB or more is mapped and unmapped
/// with its owner. Called first thing in main, before any other thread.
void KeepLargeBlocksOutOfTheArenas();

/// Starts the task that hands memory the allocator keeps free back to the system, once a
/// second, on the general blocking lane. Returns at once.
void StartMemoryTrim();

}  // namespace startup
