/*
 * Sends two requests to /info and reads back, from the response headers, what the handler saw. The
 * first carries repeated and encoded values, the second leaves most of them out to show the
 * fallbacks.
 */
#include "platform/http/Context.h"

// What a handler reads of the request and sets on the answer.
#include "testServer.h"

namespace {

using namespace httpTest;

TEST_F(ServerTest, RequestAccessorsAndSetCookie) {
  auto res = fetch(port(), makeRequest("GET", "/info?q=a+b%21&q=second",
                                       {{"Cookie", "x=1; c=first"},
                                        {"Cookie", "c=second"},
                                        {"X-Forwarded-Host", "front.example"},
                                        {"X-Custom", "v"},
                                        {"X-Forwarded-For", "10.0.0.1, 10.0.0.2"},
                                        {"X-Other", "x"},
                                        {"x-forwarded-for", "10.0.0.3"},
                                        {"Connection", "keep-alive, Upgrade"},
                                        {"Upgrade", "WebSocket"}}));
  // The plus decodes to a blank and %21 to an exclamation mark; of the two q parameters the first
  // wins.
  EXPECT_EQ(res["X-Query"], "a b!");
  EXPECT_EQ(res["X-Cookie"], "first");
  EXPECT_EQ(res["X-Host"], "front.example");
  // This is the address of the connection itself, which the X-Forwarded-For headers don't change.
  EXPECT_EQ(res["X-IP"], "127.0.0.1");
  EXPECT_EQ(res["X-Custom"], "v");
  EXPECT_EQ(res["X-All-Forwarded"], "[10.0.0.1, 10.0.0.2][10.0.0.3]");  // every one, in order, as sent
  // Upgrade is found as one token in Connection's comma-separated list, and "WebSocket" matches
  // despite its capitals.
  EXPECT_EQ(res["X-Upgrade"], "yes");
  EXPECT_EQ(res["X-Path"], "GET /info");
  EXPECT_EQ(res[bhttp::field::set_cookie], "token=abc; expires=Mon, 28 Dec 2026 09:00:00 GMT; path=/; HttpOnly; secure; SameSite=Lax");
  EXPECT_EQ(res.count(bhttp::field::server), 0u);
  EXPECT_EQ(res.count(bhttp::field::date), 1u);

  auto plain = fetch(port(), makeRequest("GET", "/info", {{"X-Forwarded-Host", ""}, {"Connection", "keep-alive"}}));
  // An empty X-Forwarded-Host counts as missing, so it doesn't blank out the host.
  EXPECT_EQ(plain["X-Host"], "127.0.0.1");
  EXPECT_EQ(plain["X-Upgrade"], "no");
  EXPECT_EQ(plain["X-Query"], "");
  EXPECT_EQ(plain["X-All-Forwarded"], "");
}

}  // namespace
