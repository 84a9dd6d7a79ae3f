// Route and middleware path matching on arbitrary paths, and on routes put together with a
// request path that must fit them.
//
// Input: a route path and a request path, each ended by a backslash and one more byte (two
// backslashes stand for one); then what builds a second route and a path that fits it.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzSupport.h"
#include "platform/http/pathMatch.h"

namespace {

using fuzz::FlipCase;

bool endsWithSlash(std::string_view s) { return !s.empty() && s.back() == '/'; }

std::size_t parameterCount(const http::Pattern& pattern) {
  std::size_t n = 0;
  for (const auto& seg : pattern.segments) n += seg.starts_with(':');
  return n;
}

void checkNormalise(std::string_view path) {
  const std::string norm = http::NormalisePath(path);
  FUZZ_CHECK(!norm.empty());
  FUZZ_CHECK(std::none_of(norm.begin(), norm.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
  FUZZ_CHECK(http::NormalisePath(FlipCase(path)) == norm);
  // Exactly one trailing slash is dropped.
  if (!path.empty() && !endsWithSlash(path)) {
    FUZZ_CHECK(http::NormalisePath(std::string(path) + "/") == norm);
    FUZZ_CHECK(http::NormalisePath(std::string(path) + "//") == norm + "/");
  }
}

void checkJoin(std::string_view prefix, std::string_view path) {
  const std::string joined = http::JoinPath(prefix, path);
  FUZZ_CHECK(joined.starts_with('/'));
  // Slashes where the two meet collapse into one.
  FUZZ_CHECK(http::JoinPath(std::string(prefix) + "/", "/" + std::string(path)) == joined);
  // A group's segments come first, then the route's, unless either side brings an
  // empty segment to the junction.
  if (!prefix.ends_with("//") && !path.starts_with("//")) {
    auto expected = http::ParsePattern(prefix).segments;
    for (auto& seg : http::ParsePattern(path).segments) expected.push_back(seg);
    FUZZ_CHECK(http::ParsePattern(joined).segments == expected);
  }
}

bool match(const http::Pattern& pattern, std::string_view path, http::Params& params) {
  params.clear();
  return http::MatchPattern(pattern, path, params);
}

void checkMatchOnAnyPath(std::string_view route, std::string_view path) {
  const http::Pattern pattern = http::ParsePattern(route);
  http::Params params, other;
  const bool matched = match(pattern, path, params);
  if (matched) {
    FUZZ_CHECK(params.size() == parameterCount(pattern));
    for (const auto& [name, value] : params) {
      FUZZ_CHECK(!value.empty());
      FUZZ_CHECK(value.find('/') == std::string::npos);
      FUZZ_CHECK(path.find(value) != std::string_view::npos);  // raw, not decoded or lower-cased
    }
  }
  // Letter case of the path: the same outcome, the values as the path spells them.
  FUZZ_CHECK(match(pattern, FlipCase(path), other) == matched);
  if (matched) {
    FUZZ_CHECK(other.size() == params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      FUZZ_CHECK(other[i].first == params[i].first);
      FUZZ_CHECK(other[i].second == FlipCase(params[i].second));
    }
  }
  // Letter case of the route's literal segments.
  FUZZ_CHECK(match(http::ParsePattern(FlipCase(route)), path, other) == matched);
  // One trailing slash.
  if (!endsWithSlash(path)) {
    FUZZ_CHECK(match(pattern, std::string(path) + "/", other) == matched);
    if (matched) FUZZ_CHECK(other == params);
  }
}

void checkPrefix(std::string_view prefix, std::string_view path) {
  const bool covered = http::MatchPrefix(prefix, path);
  FUZZ_CHECK(http::MatchPrefix(prefix, std::string(prefix) + std::string(path)));
  FUZZ_CHECK(http::MatchPrefix(FlipCase(prefix), path) == covered);
  FUZZ_CHECK(http::MatchPrefix(prefix, FlipCase(path)) == covered);
  if (!endsWithSlash(prefix)) FUZZ_CHECK(http::MatchPrefix(std::string(prefix) + "/", path) == covered);
  if (!endsWithSlash(path)) FUZZ_CHECK(http::MatchPrefix(prefix, std::string(path) + "/") == covered);
  if (http::NormalisePath(prefix) == "/") FUZZ_CHECK(covered);
}

/// A route, a request path that fits it, and the parameters that match must give.
struct Route {
  std::string pattern;
  std::string path;
  http::Params params;
  std::vector<std::size_t> valueAt;  ///< where each parameter's value begins in path
  std::size_t segments = 0;
};

std::string segmentText(FuzzedDataProvider& in) {
  std::string s = in.ConsumeRandomLengthString(12);
  std::erase(s, '/');
  return s;
}

Route makeRoute(FuzzedDataProvider& in) {
  Route r;
  r.segments = in.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < r.segments; ++i) {
    r.pattern += '/';
    r.path += '/';
    if (in.ConsumeBool()) {
      std::string name = segmentText(in);
      std::string value = segmentText(in);
      if (value.empty()) value = "v";
      r.pattern += ":" + name;
      r.valueAt.push_back(r.path.size());
      r.path += value;
      r.params.emplace_back(std::move(name), std::move(value));
      continue;
    }
    std::string literal = segmentText(in);
    if (literal.starts_with(':')) literal.insert(0, "l");
    // An empty last segment would be a trailing slash, which the route ignores.
    if (literal.empty() && i + 1 == r.segments) literal = "l";
    r.pattern += literal;
    r.path += in.ConsumeBool() ? FlipCase(literal) : literal;
  }
  if (r.pattern.empty()) r.pattern = "/";
  if (r.path.empty() || in.ConsumeBool()) r.path += '/';
  return r;
}

void checkFittingRoute(const Route& r) {
  const http::Pattern pattern = http::ParsePattern(r.pattern);
  FUZZ_CHECK(pattern.segments.size() == r.segments);
  http::Params params;
  FUZZ_CHECK(match(pattern, r.path, params));
  FUZZ_CHECK(params == r.params);
  // A parameter never matches an empty segment.
  for (std::size_t k = 0; k < r.params.size(); ++k) {
    std::string emptied = r.path;
    emptied.erase(r.valueAt[k], r.params[k].second.size());
    FUZZ_CHECK(!match(pattern, emptied, params));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const fuzz::TightCopy route(in.ConsumeRandomLengthString(80));
  const fuzz::TightCopy path(in.ConsumeRandomLengthString(80));
  checkNormalise(path.View());
  checkJoin(route.View(), path.View());
  checkMatchOnAnyPath(route.View(), path.View());
  checkPrefix(route.View(), path.View());
  checkFittingRoute(makeRoute(in));
  return 0;
}
