#pragma once

#include "modules/configs/orvSettingsConfig/orvSettingsConfig.h"
#include "platform/errors/Error.h"

namespace orvSettingsConfig {

/// Whether the settings can give a web code. Returns the reason they cannot otherwise:
/// a negative length, or no letters to draw from while the length is positive.
errors::Error CheckOrvSettingsConfig(const Config& cfg);

}  // namespace orvSettingsConfig
