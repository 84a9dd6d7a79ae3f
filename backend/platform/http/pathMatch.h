#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

/// Path parameters of a matched route: name and raw segment, in pattern order.
using Params = std::vector<std::pair<std::string, std::string>>;

/// A route path split into segments; a segment that begins with ':' is a parameter.
struct Pattern {
  std::vector<std::string> segments;  ///< literal segments lower-cased, parameter segments as ":name"
};

/// Lower-cases a path and drops one trailing "/" (the root stays "/").
std::string NormalisePath(std::string_view path);

/// A group prefix followed by a route path, with exactly one "/" between them.
std::string JoinPath(std::string_view prefix, std::string_view path);

/// Splits a registered route path into its pattern.
Pattern ParsePattern(std::string_view path);

/// Whether `path` (raw, as the request has it) fits `pattern`; on success `params`
/// holds the raw values of the parameter segments.
bool MatchPattern(const Pattern& pattern, std::string_view path, Params& params);

/// Whether the request path begins with a middleware prefix, both compared after
/// NormalisePath; the prefix "/" covers every path.
bool MatchPrefix(std::string_view prefix, std::string_view path);

}  // namespace http
