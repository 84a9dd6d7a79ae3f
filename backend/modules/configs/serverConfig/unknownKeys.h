#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace serverConfig {

/// A key that a configuration file holds but no reader takes, as its dotted path from the
/// document's root (servers.web.allowed_orgins), with the known key at the same level that it
/// most likely misspells (empty when none is close).
struct UnknownKey {
  std::string Path;
  std::string Suggestion;

  bool operator==(const UnknownKey&) const = default;
};

/// The known key that key most likely misspells: the same key in another letter case, or the
/// nearest within a few edits (a letter added, dropped, changed, or two neighbours swapped),
/// the fewer the shorter the known key, so that short keys do not suggest unrelated ones.
/// The first of equally near keys wins.
std::optional<std::string> ClosestKey(std::string_view key, std::span<const std::string> known);

/// "unknown key servers.web.allowed_orgins in config.yaml (did you mean servers.web.allowed_origins?)"
std::string UnknownKeyLine(const UnknownKey& key, std::string_view file);

/// Writes one plain-log line per key; file names the file as the operator configured it.
void LogUnknownKeys(const std::vector<UnknownKey>& keys, std::string_view file);

}  // namespace serverConfig
