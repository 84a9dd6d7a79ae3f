#pragma once

#include <chrono>

namespace startup {

/// On the first SIGTERM or SIGINT the relay stops gracefully: one info line, both listeners stop
/// accepting, waiting commands get `grace` (timeouts.shutdown_grace) to finish, every page and
/// game server gets a WebSocket close 1001, the I/O threads end (RunIo returns) and the log is
/// flushed. A second signal ends the process at once, as the signal would by default.
void StopGracefullyOnSignals(std::chrono::milliseconds grace);

/// Whether a graceful stop has begun: the end of the minecraft listener is then part of it.
bool Stopping();

}  // namespace startup
