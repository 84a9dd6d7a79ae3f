#include "platform/http/pathMatch.h"

#include "platform/http/httpText.h"

namespace http {

namespace {

// Segments of a path without its leading "/" and one trailing "/"; the root has none.
// Empty segments in between are kept, so that "/a//b" never matches "/a/:x/b".
std::vector<std::string_view> splitSegments(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return {};
  return Split(path, '/');
}

}  // namespace

std::string NormalisePath(std::string_view path) {
  std::string out = ToLower(path);
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) out.push_back('/');
  return out;
}

std::string JoinPath(std::string_view prefix, std::string_view path) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(prefix);
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  if (!path.empty()) {
    if (out.back() != '/') out += '/';
    out += path;
  }
  return out;
}

Pattern ParsePattern(std::string_view path) {
  Pattern p;
  for (auto seg : splitSegments(path)) {
    // Parameter names keep their case: handlers ask for them by name.
    p.segments.push_back(seg.starts_with(':') ? std::string(seg) : ToLower(seg));
  }
  return p;
}

bool MatchPattern(const Pattern& pattern, std::string_view path, Params& params) {
  auto segs = splitSegments(path);
  if (segs.size() != pattern.segments.size()) return false;
  Params found;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string& want = pattern.segments[i];
    if (!want.empty() && want.front() == ':') {
      if (segs[i].empty()) return false;
      found.emplace_back(want.substr(1), std::string(segs[i]));
    } else if (!EqualsIgnoringCase(want, segs[i])) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

bool MatchPrefix(std::string_view prefix, std::string_view path) {
  std::string p = NormalisePath(prefix);
  if (p == "/") return true;
  return NormalisePath(path).starts_with(p);
}

}  // namespace http
