/*
 * Checks how a message on a key's subject is turned into calls on a KeyMessageSink: frames are
 * delivered, a probe is answered, a claim is passed on, and what does not belong there comes back
 * as an error. Recorder stands in for the node and writes the calls down as text. Each case
 * compares that list whole, so an extra call, a missing one or a wrong order fails.
 */
#include "modules/cluster/keyMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cluster::Frame;
using cluster::RouteLogger;

/// Everything the handling asked, in order, as text.
struct Recorder final : cluster::KeyMessageSink {
  // What Holds replies, set for each case before the call; a probe's answer, H or N, follows from
  // it.
  bool held = false;
  bool mayDeliver = true;
  std::vector<std::string> calls;
  // Only a refusal is written down, with the number of frames it covers. A batch of three shows as
  // a single "dropped 3", so the question is put once for the whole message and not per frame.
  bool MayDeliver(std::size_t frames) override {
    if (!mayDeliver) calls.push_back("dropped " + std::to_string(frames));
    return mayDeliver;
  }
  void Deliver(Frame&& f) override {
    calls.push_back("deliver " + std::to_string(static_cast<int>(f.logger)) + " " + f.message);
  }
  // Recording the question shows when it is not asked: a probe without a reply subject leaves the
  // list empty, as nobody could receive the answer.
  bool Holds() override {
    calls.push_back("holds?");
    return held;
  }
  void Answer(std::string_view reply, const std::string& answer) override {
    calls.push_back("answer " + std::string(reply) + " " + answer);
  }
  void Claimed(cluster::Stamp&& s) override {
    calls.push_back("claimed " + std::to_string(s.wallMs) + "." + std::to_string(s.counter) + " " + s.node);
  }
};

TEST(HandleKeyMessage, DoesWhatAKeysSubjectCarriesAndRefusesTheRest) {
  // The "cut short" case removes the final byte, the last "e" of "three". The two frames before it
  // are whole, yet no call may be recorded, so the entire batch has to decode before the first
  // Deliver.
  const std::string batch =
      cluster::Encode(cluster::Frames{{{RouteLogger::WebVoice, "one"}, {RouteLogger::Minecraft, ""}, {RouteLogger::Web, "three"}}});
  const struct {
    const char* label;
    std::string payload;
    std::string reply;
    bool held;
    std::vector<std::string> calls;
    bool refused;
    // Comes last with a default, so the cases that may deliver can leave it out.
    bool mayDeliver = true;
  } cases[] = {
      {"a frame", cluster::Encode(Frame{RouteLogger::WebMobile, std::string("a\0b", 3)}), "", false,
       {"deliver 2 " + std::string("a\0b", 3)}, false},
      {"a batch, in its order", batch, "r.1", false, {"deliver 1 one", "deliver 3 ", "deliver 0 three"}, false},
      {"a probe of a key held", "Q", "relay.r.n1.a.7", true, {"holds?", "answer relay.r.n1.a.7 H"}, false},
      {"a probe of a key let go", "Q", "relay.r.n1.a.8", false, {"holds?", "answer relay.r.n1.a.8 N"}, false},
      {"a probe without a reply subject", "Q", "", true, {}, false},
      {"a claim", cluster::Encode(cluster::Claim{{1700000000000, 3, "node-b"}}), "", false,
       {"claimed 1700000000000.3 node-b"}, false},
      {"a probe's answer", "H", "", true, {}, true},
      {"another probe's answer", "N", "r", true, {}, true},
      {"nothing", "", "", true, {}, true},
      {"an unknown kind", "Xabc", "", true, {}, true},
      {"a batch cut short", batch.substr(0, batch.size() - 1), "", true, {}, true},
      // A node that may not deliver (woken from a long sleep) drops a message whole, each of its
      // frames counted.
      {"a frame while delivery is off", cluster::Encode(Frame{RouteLogger::Web, "x"}), "", true, {"dropped 1"}, false,
       false},
      {"a batch while delivery is off", batch, "", true, {"dropped 3"}, false, false},
      {"a probe while delivery is off", "Q", "r.2", true, {"holds?", "answer r.2 H"}, false, false},
      {"a claim while delivery is off", cluster::Encode(cluster::Claim{{5, 0, "n"}}), "", true, {"claimed 5.0 n"},
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Recorder sink;
    sink.held = c.held;
    sink.mayDeliver = c.mayDeliver;
    // An error means the message did not belong here or did not decode. Frames dropped while
    // delivery is off, and a probe with no reply subject, return none.
    const auto err = cluster::HandleKeyMessage(c.payload, c.reply, sink);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << err.Text();
    EXPECT_EQ(sink.calls, c.calls);
  }
}

}  // namespace
