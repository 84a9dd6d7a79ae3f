#pragma once

namespace startup {

/// Keeps the allocator's arenas to small blocks: what is 16 KiB or more is mapped and unmapped
/// with its owner. Called first thing in main, before any other thread.
void KeepLargeBlocksOutOfTheArenas();

/// Starts the task that hands memory the allocator keeps free back to the system, once a
/// second, on the general blocking lane. Returns at once.
void StartMemoryTrim();

}  // namespace startup
