#pragma once

#include "servers/hubItem.h"

namespace servers::minecraft {

/// Hands an item to the game hub, which registers and unregisters game servers and routes each
/// of their frames at once, on the calling thread; returns once the item is handled.
void PutToHub(HubItem item);

}  // namespace servers::minecraft
