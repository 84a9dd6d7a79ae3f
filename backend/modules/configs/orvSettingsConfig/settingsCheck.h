#pragma once

#include <string>

#include "modules/configs/orvSettingsConfig/orvSettingsConfig.h"

namespace orvSettingsConfig {

/// Whether the settings can give a web code. Returns false with the reason otherwise:
/// a negative length, or no letters to draw from while the length is positive.
bool CheckOrvSettingsConfig(const Config& cfg, std::string& error);

}  // namespace orvSettingsConfig
