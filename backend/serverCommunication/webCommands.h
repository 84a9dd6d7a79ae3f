#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "modules/configs/orvSettingsConfig/orvSettingsConfig.h"
#include "platform/errors/Error.h"

namespace serverCommunication {

// The answers of the web router's commands to the backend (destination 1).

/// Hands in how new mobile web codes are made (voice_web_code of the settings file, as its loader
/// checked it). Called once, at start, before any page's command arrives.
void StartWebCommands(const orvSettingsConfig::VoiceWebCode& codes);

/// Whether a voice page's command to the backend waits for something (a timer, the store).
bool voiceCommandWaits(std::int64_t cmdNumber);

/// The answer to a voice page's command to the backend (28450 waits 10 s; 36006 makes a mobile code).
boost::asio::awaitable<std::string> voiceCommandHandler(std::int64_t cmdNumber, std::string uuid);

/// The answer to a voice page's command that does not wait (every command but 28450 and 36006).
std::string voiceCommandAnswer(std::int64_t cmdNumber);

/// The answer to a mobile page's command to the backend.
std::string mobileCommandHandler(std::int64_t cmdNumber);

/// A new mobile web code from the letters and length handed to StartWebCommands.
errors::Result<std::string> generateMobileWebCode();

}  // namespace serverCommunication
