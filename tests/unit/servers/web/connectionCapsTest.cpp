#include "servers/web/connectionCaps.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FakeConnection.h"

namespace {

using servers::web::AddressConnections;
using servers::web::TokenConnections;

// Slots are held for a connection's whole life: the cap counts what is held, a slot's end frees
// its place (once), and a key holds no entry once its last slot is gone.
TEST(AddressConnections, CountsHeldSlotsPerKey) {
  AddressConnections table(2);
  auto a1 = table.Take("10.0.0.1");
  auto a2 = table.Take("10.0.0.1");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(table.Take("10.0.0.1")) << "past the cap";
  auto b1 = table.Take("10.0.0.2");
  EXPECT_TRUE(b1) << "another key has its own count";
  EXPECT_EQ(table.Addresses(), 2u);
  std::shared_ptr<void> copy = a1;
  a1.reset();
  EXPECT_FALSE(table.Take("10.0.0.1")) << "a copy still holds the slot";
  copy.reset();
  auto a3 = table.Take("10.0.0.1");
  EXPECT_TRUE(a3);
  a2.reset();
  a3.reset();
  b1.reset();
  EXPECT_EQ(table.Addresses(), 0u);
  AddressConnections unlimited(0);
  std::vector<std::shared_ptr<void>> many;
  for (int i = 0; i < 100; ++i) many.push_back(unlimited.Take("10.0.0.1"));
  EXPECT_TRUE(many.back());
}

// A token's connections, oldest first: past the cap the oldest is returned to be closed, once,
// and counts no more; a connection that leaves frees its place.
TEST(TokenConnections, ReturnsTheOldestPastTheCap) {
  TokenConnections tokens(2);
  std::vector<ws::ConnPtr> c;
  for (int i = 0; i < 5; ++i) c.push_back(std::make_shared<FakeConnection>());
  EXPECT_TRUE(tokens.Join("t", c[0]).empty());
  EXPECT_TRUE(tokens.Join("t", c[1]).empty());
  EXPECT_TRUE(tokens.Join("other", c[4]).empty()) << "another token has its own count";
  EXPECT_EQ(tokens.Join("t", c[2]), std::vector<ws::ConnPtr>{c[0]});
  EXPECT_TRUE(tokens.Join("t", c[2]).empty()) << "joining twice counts once";
  tokens.Leave(c[0].get());  // the closed one ends: nothing changes
  tokens.Leave(c[1].get());  // a counted one ends: its place is free
  EXPECT_TRUE(tokens.Join("t", c[3]).empty());
  EXPECT_EQ(tokens.Join("t", c[0]), std::vector<ws::ConnPtr>{c[2]}) << "a connection that left may join again";
  tokens.Leave(nullptr);  // never joined: nothing
}

}  // namespace
