#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cluster {

/// One subject token for arbitrary bytes: "x" and the bytes in lowercase hex. Every byte is
/// safe in it (zero bytes, '.', '*', '>', blanks) and two names give the same token only when
/// they are the same bytes, so routing by subject matches names byte for byte as the local
/// registries do. The empty name is "x".
std::string Token(std::string_view bytes);
/// The bytes a token was made of; nullopt for anything Token cannot have produced.
std::optional<std::string> Untoken(std::string_view token);

/// Whether a node name may stand bare in a subject: 1 to 64 of [A-Za-z0-9_-].
bool ValidNodeName(std::string_view name);
/// Whether a subject prefix is one or more dot-separated tokens of that same alphabet.
bool ValidPrefix(std::string_view prefix);
/// A valid node name from a host name and a boot suffix: characters outside the alphabet become
/// '-', and the host part is cut so that "<host>-<suffix>" fits. An empty host gives "node".
std::string NodeName(std::string_view host, std::string_view bootSuffix);

enum class PageSide { Voice, Mobile };

/// What arrives on a node's inbox, told by the subject's last two tokens.
enum class InboxKind {
  Bounce,   ///< b.<seq>: the engine's 503 for the crossing send seq
  Barrier,  ///< k.<seq>: the node's own barrier
  Answer,   ///< a.<seq>: the answer to the probe seq
};

struct InboxItem {
  InboxKind kind;
  std::uint64_t seq;
  bool operator==(const InboxItem&) const = default;
};

/// The subjects of one cluster: every builder puts the prefix in front. The prefix and the node
/// names must be valid (ValidPrefix, ValidNodeName); the builders do not check them again.
class Subjects {
 public:
  Subjects(std::string prefix, std::string node);

  /// <prefix>.p.x<uuid>.v or .m: the page, subscribed by the node holding it.
  std::string Page(std::string_view uuid, PageSide side) const;
  /// <prefix>.s.x<name>: the game server.
  std::string Server(std::string_view name) const;

  /// <prefix>.r.<node>.>: this node's inbox, one subscription for all of the below.
  std::string Inbox() const;
  /// <prefix>.r.<node>.b.<seq>, .k.<seq>, .a.<seq> for any node (a probe's answer goes to the
  /// asking node's inbox).
  std::string InboxSubject(std::string_view node, InboxKind kind, std::uint64_t seq) const;
  /// The same, for this node.
  std::string Bounce(std::uint64_t seq) const { return InboxSubject(node_, InboxKind::Bounce, seq); }
  std::string Barrier(std::uint64_t seq) const { return InboxSubject(node_, InboxKind::Barrier, seq); }
  std::string Answer(std::uint64_t seq) const { return InboxSubject(node_, InboxKind::Answer, seq); }
  /// <prefix>.r.<node>.e: what the node publishes to itself when its link has been quiet, for
  /// the engine's answer; no inbox item.
  std::string Echo() const { return inboxHead_ + "e"; }
  /// What a message that arrived on this node's inbox is; nullopt for a subject that is not one
  /// of this node's inbox subjects or whose seq is not a plain decimal number.
  std::optional<InboxItem> ParseInbox(std::string_view subject) const;

  /// <prefix>.n.<node>.hb, .bye, .dead.
  std::string Heartbeat(std::string_view node) const;
  std::string Bye(std::string_view node) const;
  std::string Dead(std::string_view node) const;
  /// <prefix>.n.*.hb: every node's heartbeat.
  std::string AllHeartbeats() const;

  const std::string& Node() const { return node_; }

 private:
  std::string prefix_;
  std::string node_;
  std::string inboxHead_;  ///< "<prefix>.r.<node>."
};

}  // namespace cluster
