#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace bench::wire {

/// Header sizes: a page's frame names a destination, a frame to a page does not.
inline constexpr std::size_t pageHeaderSize = 5;
inline constexpr std::size_t toPageHeaderSize = 4;
inline constexpr std::size_t gameHeaderSize = 40;
inline constexpr std::size_t uuidSize = 32;

inline constexpr std::uint8_t statusNotice = 10;
inline constexpr std::uint8_t statusRequest = 11;
inline constexpr std::uint8_t statusUnreachable = 14;
inline constexpr std::uint8_t statusReply = 16;

inline constexpr std::uint8_t destNone = 0;
inline constexpr std::uint8_t destBackend = 1;
inline constexpr std::uint8_t destVoice = 2;
inline constexpr std::uint8_t destMobile = 3;
inline constexpr std::uint8_t destProxy = 10;

inline constexpr std::uint16_t cmdWebSocketClosed = 15;
/// Command IDs of the notice that the player's other page is not connected (one-byte form).
inline constexpr std::uint8_t cmdIDVoiceMissing = 80;
inline constexpr std::uint8_t cmdIDMobileMissing = 187;

using Bytes = std::span<const std::uint8_t>;

/// A frame from a page (5-byte header).
struct PageFrame {
  std::uint8_t status = 0;
  std::uint8_t cmdID = 0;
  std::uint8_t dest = 0;
  std::uint16_t cmdNumber = 0;
  Bytes args;
};

/// A frame to a page (4-byte header).
struct ToPageFrame {
  std::uint8_t status = 0;
  std::uint8_t cmdID = 0;
  std::uint16_t cmdNumber = 0;
  Bytes args;
};

/// A game frame (40-byte header); `uuid` is the whole 32-byte field.
struct GameFrame {
  std::uint8_t status = 0;
  std::uint32_t cmdID = 0;
  std::uint8_t dest = 0;
  std::string_view uuid;
  std::uint16_t cmdNumber = 0;
  Bytes args;
};

// Encoders write into `out`, which must hold the header plus the args, and
// return the frame's size; callers keep one buffer per connection so that the
// hot path allocates nothing.
std::size_t EncodePageFrame(std::uint8_t* out, const PageFrame& frame);
std::size_t EncodeToPageFrame(std::uint8_t* out, const ToPageFrame& frame);
std::size_t EncodeGameFrame(std::uint8_t* out, const GameFrame& frame);

// Decoders refuse a message shorter than the header; the views point into `data`.
std::optional<PageFrame> DecodePageFrame(Bytes data);
std::optional<ToPageFrame> DecodeToPageFrame(Bytes data);
std::optional<GameFrame> DecodeGameFrame(Bytes data);

/// A 64-bit send timestamp as 10 bytes of 7 bits each, little-endian: bytes below
/// 0x80 pass the backend's text re-encoding of `args` unchanged, raw bytes would not.
inline constexpr std::size_t stampSize = 10;
void PutStamp(std::uint8_t* out, std::uint64_t value);
std::uint64_t GetStamp(const std::uint8_t* in);

}  // namespace bench::wire
