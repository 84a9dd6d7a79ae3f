/*
 * Encodes and decodes the same frames with the load's wire codec and with orvProtocol, and fails
 * where the two disagree. Two tables of field values drive most of it: the web cases run once from
 * a page and once towards one, the game cases both ways in a single test. Frames to a page and
 * game frames are encoded by both sides and compared byte for byte, and each table-driven decode
 * has one codec read what the other wrote. The last test feeds both sides plain messages of
 * lengths around the two header sizes.
 */
#include "common/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "modules/orvProtocol/orvProtocol.h"

// The load's codec is written apart from the backend's on purpose, so that the load never
// shares the backend's mistakes; these cases hold the two to the same frames.

namespace bench::wire {
namespace {

// Works from a pointer and a length, so zero bytes inside the string count as data. The tests pass
// named strings that outlive the result, not temporaries.
Bytes bytesOf(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string textOf(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

/// Every byte below 0x80, which the backend's text rule passes unchanged.
std::string asciiRun(std::size_t size) {
  std::string s(size, '\0');
  // The values wrap after 0x7F: a run of 300 holds 0 to 127 twice and then 0 to 43. Zero bytes are
  // among them, so a codec that stopped at a terminator would lose args.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 0x80);
  return s;
}

std::string stampArgs(std::uint64_t value) {
  std::string s(stampSize, '\0');
  // PutStamp writes straight into the string's buffer, so the string must already have its full
  // stampSize bytes.
  PutStamp(reinterpret_cast<std::uint8_t*>(s.data()), value);
  return s;
}

// ---- web frames ---------------------------------------------------------------

struct WebCase {
  const char* name;
  std::uint8_t status;
  std::uint8_t cmdID;
  // Matters only for frames from a page: neither encoder of frames to a page takes a destination.
  std::uint8_t dest;
  std::uint16_t cmdNumber;
  std::string args;
};

// Numbers with two different bytes expose a swapped byte order: 513 is 0x0201 and would come back
// as 258. Both args of zero length and args of 65536 bytes are here, so the header-only frame and
// long messages go through the same checks.
const std::vector<WebCase> webCases = {
    {"header alone", statusRequest, 1, destMobile, 0, ""},
    {"one byte of args", statusReply, 2, destVoice, 1, "x"},
    {"the relay's stamp", statusRequest, 3, destMobile, 513, stampArgs(0x0123'4567'89AB'CDEFull)},
    {"the largest stamp", statusRequest, 3, destVoice, 7, stampArgs(~std::uint64_t{0})},
    {"the top byte values", 0xFF, 0xFF, 0xFF, 0xFFFF, "top"},
    {"a notice of a closed page", statusNotice, cmdIDVoiceMissing, destProxy, cmdWebSocketClosed, "abc"},
    {"every byte below 0x80", statusRequest, 9, destBackend, 0x8000, asciiRun(300)},
    {"the stuck page's 64 KiB", statusRequest, 4, destVoice, 0x00FF, asciiRun(65536)},
};

TEST(WireAgreesWithOrvProtocol, OnWebFramesFromAPage) {
  for (const WebCase& c : webCases) {
    std::vector<std::uint8_t> out(pageHeaderSize + c.args.size());
    const std::size_t size = EncodePageFrame(out.data(), {c.status, c.cmdID, c.dest, c.cmdNumber, bytesOf(c.args)});
    // Asserted before decoding, because the next step reads size bytes from a buffer made for
    // exactly the header and the args.
    ASSERT_EQ(size, out.size()) << c.name;
    const auto read = orvProtocol::DecodeMessage({reinterpret_cast<const char*>(out.data()), size});
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->status, c.status) << c.name;
    EXPECT_EQ(read->cmdID, c.cmdID) << c.name;
    EXPECT_EQ(read->dest, c.dest) << c.name;
    EXPECT_EQ(read->cmdNumber, c.cmdNumber) << c.name;
    EXPECT_EQ(read->args, c.args) << c.name;
  }
}

TEST(WireAgreesWithOrvProtocol, OnWebFramesToAPage) {
  for (const WebCase& c : webCases) {
    const std::string sent = orvProtocol::SendMessageToClient(c.status, c.cmdID, c.cmdNumber, std::string_view(c.args));
    // The baseline writes the same bytes to a page as the backend would.
    std::vector<std::uint8_t> out(toPageHeaderSize + c.args.size());
    const std::size_t size = EncodeToPageFrame(out.data(), {c.status, c.cmdID, c.cmdNumber, bytesOf(c.args)});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), size), sent) << c.name;

    // Reads the backend's bytes, not the ones encoded just above, so that a mistake made alike in
    // the load's encoder and decoder cannot cancel out.
    const auto read = DecodeToPageFrame(bytesOf(sent));
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->status, c.status) << c.name;
    EXPECT_EQ(read->cmdID, c.cmdID) << c.name;
    EXPECT_EQ(read->cmdNumber, c.cmdNumber) << c.name;
    EXPECT_EQ(textOf(read->args), c.args) << c.name;
  }
}

TEST(WireAgreesWithOrvProtocol, OnTheStampThroughTheBackendsTextRule) {
  // The backend re-encodes a relayed frame's args as text: the stamp must come out whole.
  for (std::uint64_t stamp : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x7F}, std::uint64_t{0x80},
                              std::uint64_t{1'766'000'000'000'000'000}, ~std::uint64_t{0}}) {
    // The values 0x7F and 0x80 lie on either side of the limit below which the text rule leaves a
    // byte alone. The temporary stamp string lives until the call returns, and the result is a
    // string of its own.
    const std::string sent = orvProtocol::SendMessageToClient(statusRequest, 3, 0, std::string_view(stampArgs(stamp)));
    const auto read = DecodeToPageFrame(bytesOf(sent));
    ASSERT_TRUE(read);
    // GetStamp gets a bare pointer and no length, so the size has to be settled first.
    ASSERT_EQ(read->args.size(), stampSize);
    EXPECT_EQ(GetStamp(read->args.data()), stamp);
  }
}

// ---- game frames --------------------------------------------------------------

struct GameCase {
  const char* name;
  std::uint8_t status;
  std::uint32_t cmdID;
  std::uint8_t dest;
  // At most uuidSize characters: uuidField subtracts this length from uuidSize without a sign, so
  // a longer name would wrap round to a huge padding.
  std::string uuid;
  std::uint16_t cmdNumber;
  std::string args;
};

// The cmdID 70'000 does not fit in 16 bits, and 0x04030201 has four different bytes, so a cut or
// reordered field shows. The uuids run from empty to the full 32 bytes, which leaves no room for a
// terminator.
const std::vector<GameCase> gameCases = {
    {"header alone", statusRequest, 1, destVoice, "bench00000000000000000000000001", 0, ""},
    {"a whole 32-byte uuid", statusRequest, 70'000, destMobile, std::string(32, 'u'), 0x1234, stampArgs(99)},
    {"a short uuid, zero-padded", statusNotice, 0, destProxy, "bench7", 1, "a"},
    {"no uuid", statusNotice, 0, destNone, "", 2, "b"},
    {"the top values", 0xFF, 0xFFFF'FFFF, 0xFF, std::string(32, 'z'), 0xFFFF, asciiRun(1000)},
    {"four cmdID bytes apart", statusReply, 0x0403'0201, destBackend, "p", 0x0201, asciiRun(65536)},
};

/// The uuid field as both codecs fill it: the name, then zeros up to 32 bytes.
std::string uuidField(const std::string& uuid) { return uuid + std::string(uuidSize - uuid.size(), '\0'); }

TEST(WireAgreesWithOrvProtocol, OnGameFramesBothWays) {
  for (const GameCase& c : gameCases) {
    const std::string sent = orvProtocol::SendMessageToJava(c.status, c.cmdID, c.dest, c.uuid, c.cmdNumber,
                                                            std::string_view(c.args));
    std::vector<std::uint8_t> out(gameHeaderSize + c.args.size());
    const std::size_t size = EncodeGameFrame(out.data(), {c.status, c.cmdID, c.dest, c.uuid, c.cmdNumber, bytesOf(c.args)});
    const std::string encoded(reinterpret_cast<const char*>(out.data()), size);
    EXPECT_EQ(encoded, sent) << c.name;

    const auto mine = DecodeGameFrame(bytesOf(sent));
    ASSERT_TRUE(mine) << c.name;
    EXPECT_EQ(mine->status, c.status) << c.name;
    EXPECT_EQ(mine->cmdID, c.cmdID) << c.name;
    EXPECT_EQ(mine->dest, c.dest) << c.name;
    // The decoded field keeps its padding: "bench7" comes back as 6 characters and 26 zeros, so it
    // is compared with the padded name.
    EXPECT_EQ(std::string(mine->uuid), uuidField(c.uuid)) << c.name;
    EXPECT_EQ(mine->cmdNumber, c.cmdNumber) << c.name;
    EXPECT_EQ(textOf(mine->args), c.args) << c.name;

    const auto theirs = orvProtocol::DecodeJavaMessage(encoded);
    ASSERT_TRUE(theirs) << c.name;
    EXPECT_EQ(theirs->status, c.status) << c.name;
    EXPECT_EQ(theirs->cmdID, c.cmdID) << c.name;
    EXPECT_EQ(theirs->dest, c.dest) << c.name;
    EXPECT_EQ(theirs->playerUuid, uuidField(c.uuid)) << c.name;
    EXPECT_EQ(theirs->cmdNumber, c.cmdNumber) << c.name;
    EXPECT_EQ(theirs->args, c.args) << c.name;
  }
}

// ---- edge lengths -------------------------------------------------------------

TEST(WireAgreesWithOrvProtocol, OnWhichLengthsAreFrames) {
  // Both refuse a message shorter than its header and take one of exactly the header.
  for (std::size_t size : {0u, 1u, 4u, 5u, 6u, 39u, 40u, 41u}) {
    // The fields add up to 5 bytes for a page frame (1+1+1+2) and 40 for a game frame
    // (1+4+1+32+2), so the sizes tried fall just below, on and just above both.
    const std::string message(size, '\x01');
    EXPECT_EQ(DecodePageFrame(bytesOf(message)).has_value(), orvProtocol::DecodeMessage(message).has_value()) << size;
    // Agreement alone would also hold if both codecs had the same wrong limit, so the limit itself
    // is checked too.
    EXPECT_EQ(DecodePageFrame(bytesOf(message)).has_value(), size >= pageHeaderSize) << size;
    EXPECT_EQ(DecodeGameFrame(bytesOf(message)).has_value(), orvProtocol::DecodeJavaMessage(message).has_value())
        << size;
    EXPECT_EQ(DecodeGameFrame(bytesOf(message)).has_value(), size >= gameHeaderSize) << size;
  }
}

}  // namespace
}  // namespace bench::wire
