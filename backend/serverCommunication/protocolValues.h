#pragma once

#include <cstdint>

namespace serverCommunication {

// Frame status values.
inline constexpr std::int64_t statusPing = 1;
inline constexpr std::int64_t statusNotice = 10;
inline constexpr std::int64_t statusRequest = 11;
inline constexpr std::int64_t statusBusy = 12;
inline constexpr std::int64_t statusUnreachable = 14;
inline constexpr std::int64_t statusReply = 16;

// Destination values.
inline constexpr std::int64_t destNone = 0;
inline constexpr std::int64_t destBackend = 1;
inline constexpr std::int64_t destVoice = 2;
inline constexpr std::int64_t destMobile = 3;
inline constexpr std::int64_t destProxy = 10;
inline constexpr std::int64_t destLobby = 11;

// Command numbers the backend acts on or sends.
inline constexpr std::int64_t cmdPing = 2;
inline constexpr std::int64_t cmdWebConnected = 10;
inline constexpr std::int64_t cmdWebSocketClosed = 15;
inline constexpr std::int64_t cmdMobileFromVoice = 15857;
inline constexpr std::int64_t cmdVoiceHello = 28450;
inline constexpr std::int64_t cmdRestartServer = 33329;
inline constexpr std::int64_t cmdGenerateMobileWebCode = 36006;

// The backend's own fixed command IDs.
inline constexpr std::int64_t cmdIDRestart = 0;
inline constexpr std::int64_t cmdIDNotice = 1;
inline constexpr std::int64_t cmdIDVoiceAway = 5456;    // to a mobile page whose voice page is away
inline constexpr std::int64_t cmdIDMobileAway = 58299;  // to a voice page whose mobile page is away

inline constexpr const char* proxyName = "proxy-1";
inline constexpr const char* lobbyName = "lobby-1";

}  // namespace serverCommunication
