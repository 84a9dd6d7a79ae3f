#pragma once

namespace startup {

/// Records the start command made absolute against the current working directory (no
/// search path lookup), the arguments and the environment; called first thing in main.
void CaptureStartCommand(int argc, char** argv, char** envp);

/// Starts the once-a-second check of the executable on the I/O context: when its size or
/// modification time differs from the first reading, the process replaces itself with it
/// one second later, with the captured arguments and environment. Returns at once.
void StartExecWatcher();

}  // namespace startup
