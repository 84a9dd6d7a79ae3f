/*
 * Builds the NATS subjects the cluster's nodes talk on and reads inbox subjects back into a kind
 * and a number. Uuids and server names go through Token, since they may hold bytes that mean
 * something in a subject, while the prefix and node names stand bare and must be valid beforehand.
 * InboxSubject and ParseInbox mirror each other: a letter or number format changed in one must
 * change in the other.
 */
#include "modules/cluster/subjects.h"

#include <charconv>

namespace cluster {
namespace {

constexpr std::size_t maxNodeName = 64;

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is refused: Token never writes it, and a second spelling would be a second token
}

std::string inboxLetter(InboxKind kind) {
  switch (kind) {
    case InboxKind::Bounce: return "b";
    case InboxKind::Barrier: return "k";
    case InboxKind::Answer: return "a";
  }
  return "?";
}

}  // namespace

std::string Token(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(1 + 2 * bytes.size());
  out.push_back('x');
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::optional<std::string> Untoken(std::string_view token) {
  // A token is 'x' plus two digits per byte, so its length is odd; "x" alone gives the empty
  // string and "x612e" gives "a.".
  if (token.empty() || token[0] != 'x' || token.size() % 2 != 1) return std::nullopt;
  std::string out;
  out.reserve(token.size() / 2);
  for (std::size_t i = 1; i < token.size(); i += 2) {
    const int hi = hexValue(token[i]);
    const int lo = hexValue(token[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

bool ValidNodeName(std::string_view name) {
  if (name.empty() || name.size() > maxNodeName) return false;
  for (char c : name)
    if (!nameChar(c)) return false;
  return true;
}

bool ValidPrefix(std::string_view prefix) {
  if (prefix.empty()) return false;
  std::size_t start = 0;
  // A leading, trailing or doubled dot shows up as an empty part: for "a." the second round starts
  // at the end of the text and finds nothing there.
  while (true) {
    const std::size_t dot = prefix.find('.', start);
    const std::string_view part = prefix.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!nameChar(c)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string NodeName(std::string_view host, std::string_view bootSuffix) {
  std::string suffix;
  for (char c : bootSuffix) suffix.push_back(nameChar(c) ? c : '-');
  // Leaves room for the dash and at least one host character: 64 - 2 = 62.
  if (suffix.size() > maxNodeName - 2) suffix.resize(maxNodeName - 2);
  std::string out;
  for (char c : host) out.push_back(nameChar(c) ? c : '-');
  if (out.empty()) out = "node";
  if (suffix.empty()) {
    if (out.size() > maxNodeName) out.resize(maxNodeName);
    return out;
  }
  // An 8-character suffix leaves 64 - 1 - 8 = 55 for the host. Cutting the host and not the suffix
  // keeps long host names with the same beginning apart by their suffixes.
  const std::size_t room = maxNodeName - 1 - suffix.size();
  if (out.size() > room) out.resize(room);
  return out + "-" + suffix;
}

// inboxHead_ is built from the members, as the parameters have been moved from by then; this needs
// prefix_ and node_ declared before it.
Subjects::Subjects(std::string prefix, std::string node)
    : prefix_(std::move(prefix)), node_(std::move(node)), inboxHead_(prefix_ + ".r." + node_ + ".") {}

std::string Subjects::Page(std::string_view uuid, PageSide side) const {
  return prefix_ + ".p." + Token(uuid) + (side == PageSide::Voice ? ".v" : ".m");
}

std::string Subjects::Server(std::string_view name) const { return prefix_ + ".s." + Token(name); }

std::string Subjects::Inbox() const { return inboxHead_ + ">"; }

std::string Subjects::InboxSubject(std::string_view node, InboxKind kind, std::uint64_t seq) const {
  // Appended piece by piece: GCC 12 takes "." + std::string&& for an overlapping copy (-Wrestrict).
  std::string out;
  // 26 is ".r." (3), two more dots, the letter and the 20 digits of the largest 64-bit number.
  out.reserve(prefix_.size() + node.size() + 26);
  out.append(prefix_).append(".r.").append(node).append(".").append(inboxLetter(kind)).append(".");
  out.append(std::to_string(seq));
  return out;
}

std::optional<InboxItem> Subjects::ParseInbox(std::string_view subject) const {
  // The head ends in a dot, so node n1 does not take a subject of node n10.
  if (!subject.starts_with(inboxHead_)) return std::nullopt;
  const std::string_view rest = subject.substr(inboxHead_.size());
  if (rest.size() < 3 || rest[1] != '.') return std::nullopt;
  InboxKind kind;
  switch (rest[0]) {
    case 'b': kind = InboxKind::Bounce; break;
    case 'k': kind = InboxKind::Barrier; break;
    case 'a': kind = InboxKind::Answer; break;
    default: return std::nullopt;
  }
  const std::string_view digits = rest.substr(2);
  // One spelling per number: to_string never writes a sign, a leading zero or anything after.
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  std::uint64_t seq = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  // A number beyond 64 bits fails through ec, trailing characters through end.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return InboxItem{kind, seq};
}

std::string Subjects::Heartbeat(std::string_view node) const { return prefix_ + ".n." + std::string(node) + ".hb"; }
std::string Subjects::Bye(std::string_view node) const { return prefix_ + ".n." + std::string(node) + ".bye"; }
std::string Subjects::Dead(std::string_view node) const { return prefix_ + ".n." + std::string(node) + ".dead"; }
// The * stands for exactly one token, which fits because a valid node name has no dot.
std::string Subjects::AllHeartbeats() const { return prefix_ + ".n.*.hb"; }

}  // namespace cluster
