/*
 * Packs and unpacks the binary frames of pages and game servers, and a stamp. Numbers are written
 * low byte first, one byte at a time, so the layout doesn't depend on the host's byte order.
 * Encoders need a buffer with room for header and args and return the length used. Decoders check
 * only that the header is complete, and the views they return point into the given bytes, which
 * must outlive the frame.
 */
#include "common/wire.h"

#include <algorithm>
#include <cstring>

namespace bench::wire {

namespace {

void putU16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint16_t getU16(const std::uint8_t* in) { return static_cast<std::uint16_t>(in[0] | (in[1] << 8)); }

std::size_t putArgs(std::uint8_t* out, Bytes args) {
  // An empty span may have a null data pointer, which memcpy mustn't be given even for zero bytes.
  if (!args.empty()) std::memcpy(out, args.data(), args.size());
  return args.size();
}

}  // namespace

std::size_t EncodePageFrame(std::uint8_t* out, const PageFrame& f) {
  out[0] = f.status;
  out[1] = f.cmdID;
  out[2] = f.dest;
  putU16(out + 3, f.cmdNumber);
  return pageHeaderSize + putArgs(out + pageHeaderSize, f.args);
}

std::size_t EncodeToPageFrame(std::uint8_t* out, const ToPageFrame& f) {
  out[0] = f.status;
  out[1] = f.cmdID;
  putU16(out + 2, f.cmdNumber);
  return toPageHeaderSize + putArgs(out + toPageHeaderSize, f.args);
}

std::size_t EncodeGameFrame(std::uint8_t* out, const GameFrame& f) {
  out[0] = f.status;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(f.cmdID >> (8 * i));
  out[5] = f.dest;
  // A shorter uuid ends up padded with zero bytes, and a longer one is cut at uuidSize.
  std::memset(out + 6, 0, uuidSize);
  std::memcpy(out + 6, f.uuid.data(), std::min(f.uuid.size(), uuidSize));
  putU16(out + 38, f.cmdNumber);
  return gameHeaderSize + putArgs(out + gameHeaderSize, f.args);
}

std::optional<PageFrame> DecodePageFrame(Bytes d) {
  if (d.size() < pageHeaderSize) return std::nullopt;
  return PageFrame{d[0], d[1], d[2], getU16(d.data() + 3), d.subspan(pageHeaderSize)};
}

std::optional<ToPageFrame> DecodeToPageFrame(Bytes d) {
  if (d.size() < toPageHeaderSize) return std::nullopt;
  return ToPageFrame{d[0], d[1], getU16(d.data() + 2), d.subspan(toPageHeaderSize)};
}

std::optional<GameFrame> DecodeGameFrame(Bytes d) {
  if (d.size() < gameHeaderSize) return std::nullopt;
  GameFrame f;
  f.status = d[0];
  for (int i = 0; i < 4; ++i) f.cmdID |= static_cast<std::uint32_t>(d[1 + i]) << (8 * i);
  f.dest = d[5];
  f.uuid = std::string_view(reinterpret_cast<const char*>(d.data() + 6), uuidSize);
  f.cmdNumber = getU16(d.data() + 38);
  f.args = d.subspan(gameHeaderSize);
  return f;
}

void PutStamp(std::uint8_t* out, std::uint64_t v) {
  // Each byte takes 7 bits, lowest first, and so stays below 0x80: 300 becomes 0x2C, 0x02, then
  // zeros. Bits beyond 7 * stampSize are not stored.
  for (std::size_t i = 0; i < stampSize; ++i) out[i] = static_cast<std::uint8_t>((v >> (7 * i)) & 0x7F);
}

std::uint64_t GetStamp(const std::uint8_t* in) {
  std::uint64_t v = 0;
  // The reverse of PutStamp: 0x2C and 0x02 give 44 + 2 * 128 = 300.
  for (std::size_t i = 0; i < stampSize; ++i) v |= static_cast<std::uint64_t>(in[i] & 0x7F) << (7 * i);
  return v;
}

}  // namespace bench::wire
