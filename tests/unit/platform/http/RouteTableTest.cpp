#include "platform/http/RouteTable.h"

// The handler chain: middleware by prefix in registration order, raw path parameters.
#include "testServer.h"

namespace {

using namespace httpTest;

TEST_F(ServerTest, MiddlewareRunsByPrefixInRegistrationOrder) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* vary;
  } cases[] = {
      {"GET", "/mw/x", 200, "A, B, R"},         // the route ends the chain: "late" never runs
      {"GET", "/MWx", 404, "A, B, late"},       // plain prefix; no route, so every middleware runs
      {"POST", "/mw/x", 405, "A, B, late"},     // the route serves GET only
      {"GET", "/stop", 401, ""},                // a middleware that does not pass on
  };
  for (const auto& c : cases) {
    auto res = fetch(port(), makeRequest(c.method, c.target));
    EXPECT_EQ(res.result_int(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(res[bhttp::field::vary], c.vary) << c.method << " " << c.target;
  }
}

TEST_F(ServerTest, PathParamsAreRawSegments) {
  struct Case {
    const char* target;
    const char* header;
    const char* want;  // nullptr: 404
  } cases[] = {
      {"/p/A%2Fb/x", "X-Id", "A%2Fb"},
      {"/P/AbC/X/", "X-Id", "AbC"},
      {"/p//x", "X-Id", nullptr},
      {"/v1/voice/AbC", "X-Code", "AbC"},
      {"/V1/Voice/AbC/", "X-Code", "AbC"},
      {"/v1/voice/", "X-Code", nullptr},
  };
  for (const auto& c : cases) {
    auto res = fetch(port(), makeRequest("GET", c.target));
    if (c.want) {
      EXPECT_EQ(res.result_int(), 200u) << c.target;
      EXPECT_EQ(res[c.header], c.want) << c.target;
    } else {
      EXPECT_EQ(res.result_int(), 404u) << c.target;
    }
  }
}

}  // namespace
