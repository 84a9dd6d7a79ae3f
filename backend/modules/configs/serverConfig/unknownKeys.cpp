#include "modules/configs/serverConfig/unknownKeys.h"

#include <algorithm>
#include <cctype>

#include "modules/logger/lineFormat.h"
#include "modules/logger/logger.h"

namespace serverConfig {

namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edits that turn a into b, where swapping two neighbouring letters counts as one edit
// (the optimal string alignment distance).
std::size_t editDistance(std::string_view a, std::string_view b) {
  const std::size_t width = b.size() + 1;
  std::vector<std::size_t> d((a.size() + 1) * width);
  auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * width + j]; };
  for (std::size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t changed = a[i - 1] == b[j - 1] ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + changed});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
    }
  }
  return at(a.size(), b.size());
}

// One edit per four letters, at least one and at most three: "port" does not suggest "host".
std::size_t editsAllowedFor(std::string_view known) { return std::clamp<std::size_t>(known.size() / 4, 1, 3); }

}  // namespace

std::optional<std::string> ClosestKey(std::string_view key, std::span<const std::string> known) {
  const std::string lowered = lowerCase(key);
  std::optional<std::string> best;
  std::size_t bestDistance = 0;
  for (const std::string& candidate : known) {
    const std::size_t distance = editDistance(lowered, lowerCase(candidate));
    if (distance > editsAllowedFor(candidate) || (best && distance >= bestDistance)) continue;
    best = candidate;
    bestDistance = distance;
  }
  return best;
}

std::string UnknownKeyLine(const UnknownKey& key, std::string_view file) {
  // Quoted as the levelled log quotes values, so that a key holding a blank or a line
  // break still reads as one key on one line.
  std::string line = "unknown key ";
  logger::AppendQuoted(line, key.Path);
  line += " in ";
  line += file;
  if (!key.Suggestion.empty()) {
    line += " (did you mean ";
    logger::AppendQuoted(line, key.Suggestion);
    line += "?)";
  }
  return line;
}

void LogUnknownKeys(const std::vector<UnknownKey>& keys, std::string_view file) {
  for (const UnknownKey& key : keys) logger::Plain(UnknownKeyLine(key, file));
}

}  // namespace serverConfig
