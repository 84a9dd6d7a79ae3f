#pragma once

#include <string>

#include "servers/reader.h"

namespace servers::minecraft {

/// The hand-over to a game hub, which registers and unregisters game servers and routes each
/// of their frames at once, on the calling thread, and returns once the item is handled. Its
/// debug lines show the names game servers chose with accessKey (the listener's) redacted.
HandToHub GameHub(std::string accessKey);

}  // namespace servers::minecraft
