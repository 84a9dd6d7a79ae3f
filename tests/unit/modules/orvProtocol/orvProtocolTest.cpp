/*
 * Pins the byte layout of protocol frames: four-byte headers towards the client, forty-byte
 * headers towards Java, and the five-byte and forty-byte headers that are decoded. Expected frames
 * are spelled out with bytes() and compared as hex() text, so a mismatch prints readable byte
 * pairs. Payloads are either text, which is re-encoded character by character, or a Number with a
 * chosen width. The last test chains decoder, encoder and second decoder to show what forwarding
 * does to the arguments.
 */
#include "modules/orvProtocol/orvProtocol.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace {

using orvProtocol::Args;
using Number = structs::OrvProtocolMessageToClient;

// Takes unsigned values so that tests can write 0xA6 without a narrowing error; each is cut to its
// low byte, and zeros are kept as real bytes.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string hex(std::string_view data) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be read as unsigned: where char is signed, 0xA6 would be negative and its shift
  // would index before the digits. Here it gives digits[10] and digits[6], "A6".
  for (unsigned char c : data) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

// Status and cmdID take one byte each and cmdNumber two, low byte first. 36006 is 0x8CA6, sent as
// A6 8C; cmdID 300 is 256 + 44, so 44 remains; cmdNumber 65536 has no low bits left and becomes 00
// 00.
TEST(SendMessageToClient, HeaderKeepsTheLowBits) {
  struct Case {
    std::int64_t status, cmdID, cmdNumber;
    std::string header;
  } cases[] = {
      {16, 7, 36006, bytes({0x10, 0x07, 0xA6, 0x8C})},
      {11, 300, 1, bytes({0x0B, 44, 0x01, 0x00})},
      {16, 5456, 65536, bytes({0x10, 80, 0x00, 0x00})},
      {16, 58299, -1, bytes({0x10, 187, 0xFF, 0xFF})},
      {256 + 14, -1, -2, bytes({0x0E, 0xFF, 0xFE, 0xFF})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex(orvProtocol::SendMessageToClient(c.status, c.cmdID, c.cmdNumber, std::string_view())),
              hex(c.header));
}

// Text keeps its UTF-8 length: each character becomes the low byte of its code point, then zeros
// for its remaining bytes, so U+20AC (E2 82 AC) gives AC 00 00. Each ill-formed byte becomes FD,
// the low byte of U+FFFD. A Number is written low byte first in the given width: 258 in two bytes
// is 02 01, and widths beyond eight repeat the sign.
TEST(SendMessageToClient, PayloadByTheTextAndIntegerRules) {
  struct Case {
    const char* name;
    Args args;
    std::string payload;
  } cases[] = {
      {"empty text", std::string_view(), ""},
      {"one byte", std::string_view("x"), "x"},
      {"ASCII copied", std::string_view("AB12"), "AB12"},
      {"NUL bytes copied", std::string_view("a\0b", 3), bytes({'a', 0, 'b'})},
      {"two-byte character", std::string_view("\xC3\xA9"), bytes({0xE9, 0x00})},
      {"three-byte character", std::string_view("\xE2\x82\xAC"), bytes({0xAC, 0x00, 0x00})},
      {"four-byte character", std::string_view("\xF0\x9D\x84\x9E"), bytes({0x1E, 0x00, 0x00, 0x00})},
      {"mixed", std::string_view("a\xC3\xA9" "b"), bytes({'a', 0xE9, 0x00, 'b'})},
      {"lone FF", std::string_view("\xFF"), bytes({0xFD})},
      {"lead byte then ASCII", std::string_view("\xC3\x28"), bytes({0xFD, 0x28})},
      {"lone continuation", std::string_view("\x80" "a"), bytes({0xFD, 'a'})},
      {"overlong", std::string_view("\xC0\xAF"), bytes({0xFD, 0xFD})},
      {"overlong three-byte", std::string_view("\xE0\x80\xAF"), bytes({0xFD, 0xFD, 0xFD})},
      {"surrogate", std::string_view("\xED\xA0\x80"), bytes({0xFD, 0xFD, 0xFD})},
      {"above U+10FFFF", std::string_view("\xF4\x90\x80\x80"), bytes({0xFD, 0xFD, 0xFD, 0xFD})},
      {"truncated at the end", std::string_view("\xE2\x82"), bytes({0xFD, 0xFD})},
      {"highest code point", std::string_view("\xF4\x8F\xBF\xBF"), bytes({0xFF, 0x00, 0x00, 0x00})},
      {"number in two bytes", Number{258, 2}, bytes({0x02, 0x01})},
      {"negative, sign-extended", Number{-2, 10}, bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"positive, zero-extended", Number{1, 9}, bytes({0x01, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"cut to fewer bytes", Number{0x0102030405060708, 3}, bytes({0x08, 0x07, 0x06})},
      {"all eight bytes", Number{INT64_MIN, 8}, bytes({0, 0, 0, 0, 0, 0, 0, 0x80})},
      {"no bytes", Number{12345, 0}, ""},
  };
  for (const auto& c : cases) {
    const std::string frame = orvProtocol::SendMessageToClient(16, 7, 36006, c.args);
    // The fixed prefix is the header for 16, 7, 36006, so these cases differ in payload alone.
    EXPECT_EQ(hex(frame), hex(bytes({0x10, 0x07, 0xA6, 0x8C}) + c.payload)) << c.name;
  }
}

// The forty bytes are status (1), cmdID (4), dest (1), uuid (32) and cmdNumber (2), with integers
// low byte first. Values are cut to their field: dest 266 is 0x10A and leaves 0A, while cmdID 2^32
// + 5 leaves 5.
TEST(SendMessageToJava, HeaderFields) {
  struct Case {
    std::int64_t status, cmdID, dest, cmdNumber;
    std::string status_cmdID_dest, cmdNumberBytes;
  } cases[] = {
      {16, 300, 2, 15, bytes({0x10, 0x2C, 0x01, 0x00, 0x00, 0x02}), bytes({0x0F, 0x00})},
      {10, -1, 266, 33329, bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A}), bytes({0x31, 0x82})},
      {14, (std::int64_t{1} << 32) + 5, 0, 65536 + 10, bytes({0x0E, 0x05, 0, 0, 0, 0x00}), bytes({0x0A, 0x00})},
  };
  for (const auto& c : cases) {
    const std::string frame = orvProtocol::SendMessageToJava(c.status, c.cmdID, c.dest, "", c.cmdNumber, std::string_view());
    // Must stop the test here, because substr throws when its start lies past the end of a short
    // frame.
    ASSERT_EQ(frame.size(), 40u);
    EXPECT_EQ(hex(frame.substr(0, 6)), hex(c.status_cmdID_dest));
    // An empty uuid still occupies its whole field, as 32 zero bytes.
    EXPECT_EQ(hex(frame.substr(6, 32)), hex(std::string(32, '\0')));
    EXPECT_EQ(hex(frame.substr(38)), hex(c.cmdNumberBytes));
  }
}

// The uuid follows the same text rule as the payload, and the cut at 32 counts written bytes, not
// characters. After 31 ASCII bytes, U+20AC puts AC at offset 31 and its two zeros fall outside the
// field.
TEST(SendMessageToJava, UuidFieldIsZeroFilledAndCutAt32Bytes) {
  const std::string ascii40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  const std::string first31 = ascii40.substr(0, 31);
  struct Case {
    const char* name;
    std::string uuid;
    std::string field;
  } cases[] = {
      {"ten characters", "0123456789", "0123456789" + std::string(22, '\0')},
      {"exactly 32", ascii40.substr(0, 32), ascii40.substr(0, 32)},
      {"forty characters", ascii40, ascii40.substr(0, 32)},
      {"non-ASCII by the text rule", "\xC3\xA9x", bytes({0xE9, 0x00, 'x'}) + std::string(29, '\0')},
      {"character beginning at byte 31 keeps its first byte", first31 + "\xE2\x82\xAC", first31 + bytes({0xAC})},
      {"character beginning at byte 32 is not written", ascii40.substr(0, 32) + "\xC3\xA9", ascii40.substr(0, 32)},
      {"ill-formed byte at 31", first31 + "\xFF\xFF", first31 + bytes({0xFD})},
  };
  for (const auto& c : cases) {
    const std::string frame = orvProtocol::SendMessageToJava(16, 1, 2, c.uuid, 0x0201, std::string_view("z"));
    // 40 header bytes plus "z"; an overlong uuid must neither lengthen the frame nor push
    // cmdNumber from offset 38.
    ASSERT_EQ(frame.size(), 41u) << c.name;
    EXPECT_EQ(hex(frame.substr(6, 32)), hex(c.field)) << c.name;
    EXPECT_EQ(hex(frame.substr(38)), hex(bytes({0x01, 0x02, 'z'}))) << c.name;
  }
}

// The payload starts at offset 40 and follows the rules of client frames; a Number of width 0 adds
// nothing, leaving the bare header.
TEST(SendMessageToJava, PayloadFollowsTheHeader) {
  EXPECT_EQ(hex(orvProtocol::SendMessageToJava(16, 1, 0, "u", 10, std::string_view("\xC3\xA9" "1")).substr(40)),
            hex(bytes({0xE9, 0x00, '1'})));
  EXPECT_EQ(hex(orvProtocol::SendMessageToJava(16, 1, 0, "u", 10, Number{-2, 3}).substr(40)), hex(bytes({0xFE, 0xFF, 0xFF})));
  EXPECT_EQ(orvProtocol::SendMessageToJava(16, 1, 0, "u", 10, Number{7, 0}).size(), 40u);
}

// Layout is status, cmdID and dest in one byte each, then cmdNumber low byte first: A6 8C reads as
// 0x8CA6, 36006. Four bytes are too few and give no result; exactly five give empty args.
TEST(DecodeMessage, ReadsTheFiveByteHeader) {
  EXPECT_FALSE(orvProtocol::DecodeMessage(""));
  EXPECT_FALSE(orvProtocol::DecodeMessage(bytes({11, 1, 1, 0xA6})));

  const auto header = orvProtocol::DecodeMessage(bytes({11, 200, 3, 0xA6, 0x8C}));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->status, 11);
  EXPECT_EQ(header->cmdID, 200);
  EXPECT_EQ(header->dest, 3);
  EXPECT_EQ(header->cmdNumber, 36006);
  EXPECT_EQ(header->args, "");

  // All-ones fields show that bytes are read as unsigned, giving 255 and 65535 instead of -1. The
  // args come out as received, with C3 A9 not re-encoded.
  const std::string data = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xC3, 0xA9});
  const auto frame = orvProtocol::DecodeMessage(data);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->status, 255);
  EXPECT_EQ(frame->cmdNumber, 65535);
  EXPECT_EQ(hex(frame->args), "00 C3 A9");
}

TEST(DecodeJavaMessage, ReadsTheFortyByteHeader) {
  // One byte short of a full header.
  EXPECT_FALSE(orvProtocol::DecodeJavaMessage(std::string(39, '\0')));

  // 4294967295 fills all four cmdID bytes with FF and must come back as the same positive number.
  const std::string sent = orvProtocol::SendMessageToJava(11, 4294967295, 3, "0123456789", 36006, std::string_view());
  const auto frame = orvProtocol::DecodeJavaMessage(sent);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->status, 11);
  EXPECT_EQ(frame->cmdID, 4294967295u);
  EXPECT_EQ(frame->dest, 3);
  // The decoder returns the whole 32-byte field, zero padding included, so a caller comparing
  // uuids has to allow for it.
  EXPECT_EQ(frame->playerUuid, "0123456789" + std::string(22, '\0'));
  EXPECT_EQ(frame->cmdNumber, 36006);
  EXPECT_EQ(frame->args, "");

  std::string withArgs = sent + bytes({0x00, 0xFF, 'a'});
  // Overwrites cmdID at offsets 1 to 4 with four different bytes, which proves their order: 78 56
  // 34 12 reads as 0x12345678.
  withArgs[1] = 0x78, withArgs[2] = 0x56, withArgs[3] = 0x34, withArgs[4] = 0x12;
  const auto more = orvProtocol::DecodeJavaMessage(withArgs);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->cmdID, 0x12345678u);
  EXPECT_EQ(hex(more->args), "00 FF 61");
}

// The text rule is applied on sending, not on decoding, so forwarding turns C3 A9 into E9 00.
// Applying it twice is not harmless: in E9 00 the E9 is now an ill-formed byte and becomes FD.
TEST(Codec, ForwardedArgsChangeOnlyWhenNotASCII) {
  struct Case {
    std::string args, forwarded;
  } cases[] = {
      {"hello my friend", "hello my friend"},
      {bytes({0x00, 0x7F}), bytes({0x00, 0x7F})},
      {"\xC3\xA9", bytes({0xE9, 0x00})},
      {bytes({0xE9, 0x00}), bytes({0xFD, 0x00})},
  };
  for (const auto& c : cases) {
    const auto page = orvProtocol::DecodeMessage(bytes({11, 5, 10, 1, 0}) + c.args);
    ASSERT_TRUE(page);
    const auto game = orvProtocol::DecodeJavaMessage(
        orvProtocol::SendMessageToJava(page->status, page->cmdID, page->dest, "u", page->cmdNumber, std::string_view(page->args)));
    ASSERT_TRUE(game);
    EXPECT_EQ(hex(game->args), hex(c.forwarded));
  }
}

}  // namespace
