/*
 * Checks how a server's binary WebSocket message is cut into frames, using a small parser of its
 * own. AppendBinaryMessage frames a known byte pattern behind text that is already queued, parse
 * splits the result into fragments and joins their payloads, and the assertions compare these with
 * the input and with FramedSize. One more test pins the exact bytes of a close frame.
 */
#include "platform/http/wsFraming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::AppendBinaryMessage;
using http::FramedSize;

struct Fragment {
  bool fin;
  int opcode;
  std::size_t length;
};

/// Reads server frames back (unmasked): each fragment's flags and payload length; the payloads
/// joined must give the message back.
std::vector<Fragment> parse(const std::string& wire, std::string& payload) {
  std::vector<Fragment> out;
  std::size_t i = 0;
  while (i < wire.size()) {
    const auto b0 = static_cast<unsigned char>(wire[i]);
    const auto b1 = static_cast<unsigned char>(wire[i + 1]);
    EXPECT_EQ(b1 & 0x80, 0) << "a server frame is not masked";
    std::size_t len = b1 & 0x7F;
    i += 2;
    // A length field of 126 or 127 announces a longer big-endian length behind it: 1024 arrives as
    // 126, 0x04, 0x00.
    if (len == 126) {
      len = (static_cast<unsigned char>(wire[i]) << 8) | static_cast<unsigned char>(wire[i + 1]);
      i += 2;
    } else if (len == 127) {
      len = 0;
      for (int k = 0; k < 8; ++k) len = (len << 8) | static_cast<unsigned char>(wire[i + k]);
      i += 8;
    }
    out.push_back({(b0 & 0x80) != 0, b0 & 0x0F, len});
    payload.append(wire, i, len);
    i += len;
  }
  return out;
}

class Framing : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Framing, MessageGoesOutWholeInFragmentsOfAtMost1024) {
  const std::size_t length = GetParam();
  std::string msg(length, '\0');
  for (std::size_t i = 0; i < length; ++i) msg[i] = static_cast<char>(i * 7);
  std::string wire = "prefix";  // appends behind what is queued
  AppendBinaryMessage(wire, msg);
  ASSERT_EQ(wire.substr(0, 6), "prefix");
  wire.erase(0, 6);
  // For 1025 bytes this is 1031: a 4-byte header with 1024 bytes, then a 2-byte header with 1.
  EXPECT_EQ(wire.size(), FramedSize(length));
  std::string payload;
  const auto fragments = parse(wire, payload);
  EXPECT_EQ(payload, msg);
  ASSERT_FALSE(fragments.empty());
  for (std::size_t k = 0; k < fragments.size(); ++k) {
    // Opcode 2 opens a binary message and 0 continues it; FIN is set on the last fragment alone.
    EXPECT_EQ(fragments[k].opcode, k == 0 ? 2 : 0) << "fragment " << k;
    EXPECT_EQ(fragments[k].fin, k + 1 == fragments.size()) << "fragment " << k;
    EXPECT_LE(fragments[k].length, 1024u);
    if (k + 1 < fragments.size()) {
      EXPECT_EQ(fragments[k].length, 1024u);
    }
  }
}

// The edges of the three length forms (7-bit, 16-bit, 64-bit) and of the fragment size.
INSTANTIATE_TEST_SUITE_P(Lengths, Framing, ::testing::Values(0, 1, 125, 126, 1023, 1024, 1025, 2048, 2049, 65535,
                                                             65536, 70000));

TEST(Framing, ProtocolErrorCloseFrameCarries1002) {
  // 0x88 is FIN with opcode 8, 0x02 the payload length, and 0x03EA is 1002.
  const std::string frame(http::ProtocolErrorCloseFrame());
  EXPECT_EQ(frame, std::string("\x88\x02\x03\xEA", 4));
}

}  // namespace
