/*
 * Pins the binary form in which cluster nodes exchange messages: Encode turns an Envelope into
 * bytes, and Decode gives back an Envelope or an error. The tests cover the round trip, the exact
 * bytes, the refusal of malformed input with its reason, and frame content that resembles another
 * kind. The layout and the error texts are both fixed here, so a change to either has to show up
 * in these tables.
 */
#include "modules/cluster/envelope.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace cluster;

// Takes ints so that values above 127, such as 0xFF, can be listed without a narrowing error where
// char is signed. Zero bytes are kept, which a string literal passed as a C string would cut off.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Envelope, EachKindSurvivesTheRoundTripExactly) {
  const Envelope cases[] = {
      Frame{RouteLogger::Web, ""},
      Frame{RouteLogger::WebVoice, bytes({0x00, 0x10, 0xFF, 0x00})},
      Frame{RouteLogger::Minecraft, std::string(1 << 20, 'z')},
      Frames{{Frame{RouteLogger::Web, ""}}},
      Frames{{Frame{RouteLogger::WebVoice, "a"}, Frame{RouteLogger::Web, ""}, Frame{RouteLogger::Minecraft, bytes({'B', 0, 0, 0, 9})},
              Frame{RouteLogger::WebMobile, std::string(70000, 'y')}}},
      Probe{},
      Held{},
      NotHeld{},
      Claim{Stamp{0, 0, "a"}},
      Claim{Stamp{1766352000123, 4294967295u, std::string(64, 'n')}},
      Claim{Stamp{253402300799999, 4294967295u, "last"}},  // 9999-12-31T23:59:59.999Z
  };
  // The last claim sits on the upper bound of the time: 253402300799999 passes here, and one
  // millisecond more is refused in MalformedPayloadsAreRefused. Likewise a node name of 64
  // characters passes and one of 65 is refused.
  for (const auto& envelope : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << envelope.index());
    const std::string payload = Encode(envelope);
    const auto [decoded, err] = Decode(payload);
    ASSERT_FALSE(err) << err.Text();
    // Compares the kind as well as the content, so a Held read back as NotHeld fails although
    // neither carries anything.
    EXPECT_EQ(decoded, envelope);
  }
}

// The wire layout is what another node of another build reads: pinned byte for byte.
TEST(Envelope, LayoutIsOneKindByteThenTheContent) {
  // A single frame has no length field, since its message runs to the end of the payload.
  EXPECT_EQ(Encode(Frame{RouteLogger::WebMobile, "ab"}), bytes({'F', 2, 'a', 'b'}));
  // In a batch each frame needs a length, four bytes with the highest first: id 2, length 0 0 0 2,
  // "ab", then id 0 with length 0 and no bytes.
  EXPECT_EQ(Encode(Frames{{Frame{RouteLogger::WebMobile, "ab"}, Frame{RouteLogger::Web, ""}}}),
            bytes({'B', 2, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0, 0}));
  EXPECT_EQ(Encode(Probe{}), "Q");
  EXPECT_EQ(Encode(Held{}), "H");
  EXPECT_EQ(Encode(NotHeld{}), "N");
  // The time takes eight bytes and the counter four, highest first, and the node name fills the
  // rest, so 1 + 8 + 4 = 13 bytes come before it.
  EXPECT_EQ(Encode(Claim{Stamp{0x0102030405060708, 0x0A0B0C0D, "n1"}}),
            bytes({'C', 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D, 'n', '1'}));
}

TEST(Envelope, MalformedPayloadsAreRefused) {
  // A claim up to its node name, with time 1 and counter 1. Alone it is refused for its size; with
  // a name appended, decoding gets as far as the name check.
  const std::string claimHead = bytes({'C', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1});
  const struct {
    std::string payload;
    const char* why;
  } cases[] = {
      {"", "empty payload"},
      {"F", "frame without a logger id"},
      {bytes({'F', 4}), "logger id 4"},
      {bytes({'F', 0xFF, 'x'}), "logger id 255"},
      {"B", "batch without a frame"},
      {bytes({'B', 0, 0, 0, 0}), "cut inside a frame's head"},
      {bytes({'B', 0, 0, 0, 0, 1}), "1 bytes past the end"},
      {bytes({'B', 0, 0, 0, 0, 1, 'a', 0}), "cut inside a frame's head"},
      {bytes({'B', 0, 0, 0, 0, 0, 5, 0, 0, 0, 0}), "logger id 5"},
      {bytes({'B', 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}), "4294967295 bytes past the end"},
      {"QQ", "Q with 1 bytes after it"},
      {"H ", "H with 1 bytes after it"},
      {std::string("N\0", 2), "N with 1 bytes after it"},
      {"C", "claim of 1 bytes"},
      {claimHead, "claim of 13 bytes"},
      {claimHead + "a.b", "invalid node name"},
      {claimHead + std::string(65, 'n'), "invalid node name"},
      {bytes({'C', 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'n'}), "negative time"},
      // 10000-01-01T00:00:00Z and the largest time there is: the clock they would raise overflows.
      {Encode(Claim{Stamp{253402300800000, 0, "n"}}), "past the year 9999"},
      {bytes({'C', 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'n'}), "past the year 9999"},
      {"f", "unknown kind byte 102"},
      {std::string(1, '\0'), "unknown kind byte 0"},
  };
  // The number in "bytes past the end" is the length the frame declares, not the overshoot:
  // 4294967295 is reported although one byte of it is there.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.payload));
    const auto [decoded, err] = Decode(c.payload);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.why), std::string::npos) << err.Text();
  }
}

// A frame's message is everything after the logger id, however it looks.
TEST(Envelope, FrameMessageMayLookLikeAnyOtherKind) {
  // The bytes F 9 would be refused as a payload of their own, because 9 is no logger id, but
  // inside a frame they are plain content.
  for (const std::string& message : {std::string("C"), std::string("Q"), bytes({'F', 9}), std::string(3, '\0')}) {
    const auto [decoded, err] = Decode(Encode(Frame{RouteLogger::Web, message}));
    ASSERT_FALSE(err);
    EXPECT_EQ(std::get<Frame>(decoded).message, message);
  }
}

}  // namespace
