/*
 * Checks removal of an ID from a list of command IDs, first through free functions on plain lists,
 * then through a client that keeps one list for voice and another for mobile.
 */
#include "modules/structs/WebClient.h"

#include <gtest/gtest.h>

namespace {

using List = std::vector<std::int64_t>;

TEST(RemoveCmdIDFromList, RemovesTheFirstMatchAndKeepsOrder) {
  struct Case {
    List in;
    std::int64_t id;
    List out;
    bool fails;
  } cases[] = {
      {{3, 7, 9}, 7, {3, 9}, false},
      {{3, 3}, 3, {3}, false},
      {{3, 9}, 5, {}, true},
      {{}, 1, {}, true},
  };
  for (const auto& c : cases) {
    const auto [out, err] = structs::removeCmdIDFromList(c.in, c.id);
    // A miss gives an empty list beside the error, not the input: {3, 9} without 5 yields {}. A
    // caller must look at the error before storing the result.
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(static_cast<bool>(err), c.fails);
    if (c.fails) {
      EXPECT_EQ(err.Text(), "index not found");
    }
  }
}

List pending(structs::WebClient& client, bool isVoice) {
  // The lambda's return type is deduced as List, so it hands out a copy, not a reference into the
  // client.
  return client.WithCmdIDs(isVoice, [](const List& list) { return list; });
}

TEST(RemoveCmdID, MissingIDLeavesTheListUnchanged) {
  structs::WebClient client("u");
  client.WithCmdIDs(true, [](List& list) { list = {4, 5}; });
  client.RemoveVoiceCmdID(6);
  EXPECT_EQ(pending(client, true), (List{4, 5}));
  client.RemoveVoiceCmdID(4);
  EXPECT_EQ(pending(client, true), (List{5}));
  // The voice list still holds 5, so the empty result below also shows that the two lists are
  // separate.
  client.RemoveMobileCmdID(1);
  EXPECT_TRUE(pending(client, false).empty());
}

TEST(GetCmdIDIndexFromList, FindsTheFirstPosition) {
  EXPECT_EQ(structs::getCmdIDIndexFromList({1, 2, 2}, 2), 1);
  EXPECT_EQ(structs::getCmdIDIndexFromList({1, 2, 2}, 8), -1);
}

}  // namespace
