#pragma once

namespace startup {

/// Starts the task that hands memory the allocator keeps free back to the system, once a
/// second, on the general blocking lane. Returns at once.
void StartMemoryTrim();

}  // namespace startup
