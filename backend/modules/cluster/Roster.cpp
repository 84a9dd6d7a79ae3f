#include "modules/cluster/Roster.h"

#include <algorithm>
#include <charconv>

#include "modules/cluster/Bucket.h"
#include "modules/cluster/subjects.h"

namespace cluster {

namespace {

/// Compare-and-set rounds on one entry before it waits for the next Settle: others changing it
/// that often is rare, and never for long.
constexpr int rounds = 4;

std::string obituaryKey(std::string_view node) { return "obit." + std::string(node); }

/// A delete's marker says whether it sent the page's notice, and when: "notice <stamp>". A
/// silent delete (its node let the page go to a newer holder, or sent the notice itself at the
/// page's release) leaves an empty marker, as every delete of an earlier build does.
constexpr std::string_view noticePrefix = "notice ";
std::optional<Stamp> parseNoticeMarker(std::string_view marker) {
  if (!marker.starts_with(noticePrefix)) return std::nullopt;
  return ParseRosterValue(marker.substr(noticePrefix.size()));
}

template <class T>
bool parseNumber(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string RosterValue(const Stamp& stamp) {
  return stamp.node + " " + std::to_string(stamp.wallMs) + " " + std::to_string(stamp.counter);
}

Stamp ParseRosterValue(std::string_view value) {
  Stamp stamp;
  const auto first = value.find(' ');
  stamp.node = std::string(value.substr(0, first));
  if (first == std::string_view::npos) return stamp;
  const std::string_view rest = value.substr(first + 1);
  const auto second = rest.find(' ');
  if (second == std::string_view::npos || !parseNumber(rest.substr(0, second), stamp.wallMs) ||
      !parseNumber(rest.substr(second + 1), stamp.counter))
    return Stamp{0, 0, stamp.node};  // what no build writes: the oldest there is
  return stamp;
}

std::string RosterKey(const Key& key) {
  switch (key.kind) {
    case KeyKind::Voice: return "p." + Token(key.id) + ".v";
    case KeyKind::Mobile: return "p." + Token(key.id) + ".m";
    case KeyKind::Server: break;
  }
  return "s." + Token(key.id);
}

std::optional<Key> PageOfRosterKey(std::string_view k) {
  if (k.size() < 5 || k.substr(0, 2) != "p." || k[k.size() - 2] != '.') return std::nullopt;
  const char side = k.back();
  if (side != 'v' && side != 'm') return std::nullopt;
  auto uuid = Untoken(k.substr(2, k.size() - 4));
  if (!uuid) return std::nullopt;
  return Key{side == 'v' ? KeyKind::Voice : KeyKind::Mobile, std::move(*uuid)};
}

Roster::Roster(Bucket& bucket, std::string self, Hooks hooks)
    : bucket_(bucket), self_(std::move(self)), hooks_(std::move(hooks)) {}

void Roster::Hold(const Key& key, const Stamp& stamp) {
  KeyState& state = keys_[key];
  state.held = stamp;
  state.attached = stamp;
  state.owed = false;  // back here: its new connection goes on where the old one left off
  state.waitingSince.reset();
  settleKey(key);
}

void Roster::Release(const Key& key, bool owed) {
  KeyState& state = keys_[key];
  state.held.reset();
  state.owed = state.owed || (owed && key.kind != KeyKind::Server);
  settleKey(key);
}

void Roster::Owe(const Key& key) {
  KeyState& state = keys_[key];
  if (state.held) return;  // held here again
  state.owed = true;
  settleKey(key);
}

void Roster::TakeFromDead(const Key& key) {
  if (!hooks_.linkUp()) return;  // the obituary, if any, sends the notice
  auto [entry, err] = bucket_.Read(RosterKey(key));
  if (err) return fail(err.Text());
  if (!entry) return;
  const Stamp holder = ParseRosterValue(entry->value);
  if (holder.node == self_ || hooks_.alive(holder.node)) return;
  const auto dead = buried(holder.node);
  if (!dead || !*dead) return;
  auto [deleted, delErr] = bucket_.DeleteIf(entry->key, entry->revision, noticeMarker());
  if (delErr) return fail(delErr.Text());
  if (deleted) hooks_.notice(key);
}

void Roster::Bury(const std::string& dead) {
  burying_.insert(dead);
  if (!hooks_.linkUp()) return;
  auto [won, err] = bucket_.Create(obituaryKey(dead), self_);
  if (err) return fail(err.Text());
  if (!won) {
    // Another survivor's, or this node's own from an attempt whose answer was lost.
    auto [obit, readErr] = bucket_.Read(obituaryKey(dead));
    if (readErr) return fail(readErr.Text());
    if (!obit || obit->value != self_) {
      burying_.erase(dead);
      return;
    }
  }
  if (walk(dead) == Step::Done) burying_.erase(dead);
}

Roster::Step Roster::walk(const std::string& dead) {
  auto [entries, err] = bucket_.Entries();
  if (err) {
    fail(err.Text());
    return Step::Later;
  }
  std::size_t notices = 0;
  for (const BucketEntry& entry : entries) {
    if (entry.key.starts_with("obit.") || ParseRosterValue(entry.value).node != dead) continue;
    const bool page = PageOfRosterKey(entry.key).has_value();
    auto [deleted, delErr] = bucket_.DeleteIf(entry.key, entry.revision, page ? noticeMarker() : std::string());
    if (delErr) {
      fail(delErr.Text());
      return Step::Later;
    }
    if (!deleted) continue;  // taken by a node where the page came back
    if (auto page = PageOfRosterKey(entry.key)) {
      hooks_.notice(*page);
      ++notices;
    }
  }
  hooks_.buriedBy(dead, notices);
  return Step::Done;
}

void Roster::TakeBackObituary() {
  if (!hooks_.linkUp()) return;
  auto [obit, err] = bucket_.Read(obituaryKey(self_));
  if (err) return fail(err.Text());
  if (!obit) return;
  if (auto [deleted, delErr] = bucket_.DeleteIf(obit->key, obit->revision); delErr) fail(delErr.Text());
}

std::optional<bool> Roster::buried(const std::string& node) {
  auto [obit, err] = bucket_.Read(obituaryKey(node));
  if (err) {
    fail(err.Text());
    return std::nullopt;
  }
  return obit.has_value();
}

bool Roster::noticeSentSinceAttach(const BucketEntry& last, const KeyState& state) const {
  if (!last.deleted || !state.attached) return false;
  const auto sent = parseNoticeMarker(last.value);
  // This node's own marker never counts: it owes the notice again when that one was refused.
  return sent && sent->node != self_ && *sent > *state.attached;
}

std::string Roster::noticeMarker() const { return std::string(noticePrefix) + RosterValue(hooks_.stamp()); }

void Roster::mark(const Key& key) {
  if (std::find(dirty_.begin(), dirty_.end(), key) == dirty_.end()) dirty_.push_back(key);
}

void Roster::settleKey(const Key& key) {
  mark(key);
  if (!hooks_.linkUp() || suspect_) return;  // Settle, once the link is back, checks the bucket first
  heard_.reset();
  KeyState& state = keys_[key];
  if (sync(key, state) != Step::Done) return;
  dirty_.erase(std::find(dirty_.begin(), dirty_.end(), key));
  if (!state.held && !state.inBucket && !state.owed) keys_.erase(key);
}

void Roster::LinkBack() {
  // An engine that restarted without its store has no bucket: Settle finds out first.
  suspect_ = true;
  Settle();
  TakeBackObituary();
}

bool Roster::Settle() {
  if (!hooks_.linkUp() || !ensureBucket()) return false;
  for (const std::string& dead : std::vector<std::string>(burying_.begin(), burying_.end())) {
    Bury(dead);
    if (suspect_) return false;
  }
  // One failure stops the round: the engine does not answer, and the next round tries again. A
  // notice that waits for its game server keeps its key here and lets the others go on.
  heard_.reset();
  std::vector<Key> waiting;
  while (!dirty_.empty()) {
    const Key key = dirty_.front();
    KeyState& state = keys_[key];
    const Step step = sync(key, state);
    if (step == Step::Later) {
      dirty_.insert(dirty_.end(), waiting.begin(), waiting.end());
      return false;
    }
    dirty_.erase(dirty_.begin());
    if (step == Step::Wait) {
      waiting.push_back(key);
      continue;
    }
    if (!state.held && !state.inBucket && !state.owed) keys_.erase(key);
  }
  dirty_ = std::move(waiting);
  return dirty_.empty() && burying_.empty();
}

bool Roster::NoticesWaiting() const {
  return std::any_of(dirty_.begin(), dirty_.end(), [this](const Key& key) {
    auto it = keys_.find(key);
    return it != keys_.end() && it->second.waitingSince.has_value();
  });
}

bool Roster::noticeMayGo(KeyState& state) {
  if (!heard_) heard_ = hooks_.noticeHeard();
  if (*heard_) return true;
  const auto now = hooks_.now();
  if (!state.waitingSince) state.waitingSince = now;
  return now - *state.waitingSince >= noticeWait;
}

bool Roster::ensureBucket() {
  if (!suspect_) return true;
  auto [exists, err] = bucket_.Exists();
  if (err) {
    hooks_.failed(err.Text());
    return false;
  }
  if (!exists) {
    // The engine came back without its store: what this node holds goes in again, and an
    // owed notice goes on (nobody could have sent it: no obituary saw our entry).
    if (auto makeErr = bucket_.Make()) {
      hooks_.failed(makeErr.Text());
      return false;
    }
    for (auto& [key, state] : keys_) {
      state.inBucket = false;
      mark(key);
    }
  }
  suspect_ = false;
  return true;
}

void Roster::fail(const std::string& what) {
  suspect_ = true;
  hooks_.failed(what);
}

Roster::Step Roster::sync(const Key& key, KeyState& state) {
  for (int round = 0; round < rounds; ++round) {
    const Step step = state.held ? syncHeld(key, state) : syncReleased(key, state);
    if (step != Step::Later) return step;
    if (suspect_) return Step::Later;  // a failure, not a race: next Settle
  }
  return Step::Later;
}

/// One round for a key held here: Done, or Later to read it again (the entry changed meanwhile).
Roster::Step Roster::syncHeld(const Key& key, KeyState& state) {
  const std::string k = RosterKey(key);
  auto [entry, err] = bucket_.Read(k);
  if (err) {
    fail(err.Text());
    return Step::Later;
  }
  std::uint64_t revision = 0;
  bool takesFromDead = false;
  if (entry) {
    const Stamp holder = ParseRosterValue(entry->value);
    if (holder.node == self_ && holder >= *state.held) {
      state.inBucket = true;
      return Step::Done;
    }
    if (holder.node != self_ && holder > *state.held) {
      state.inBucket = false;  // a newer attach elsewhere: its claim takes the key from us
      return Step::Done;
    }
    if (holder.node != self_ && !hooks_.alive(holder.node)) {
      const auto dead = buried(holder.node);
      if (!dead) return Step::Later;
      takesFromDead = *dead;
    }
    revision = entry->revision;
  }
  auto [written, writeErr] = bucket_.Write(k, RosterValue(*state.held), revision);
  if (writeErr) {
    fail(writeErr.Text());
    return Step::Later;
  }
  if (written == 0) return Step::Later;
  state.inBucket = true;
  // Taken from a dead node's obituary, which now cannot send this page's notice.
  if (takesFromDead && key.kind != KeyKind::Server) hooks_.notice(key);
  return Step::Done;
}

/// One round for a key let go here.
Roster::Step Roster::syncReleased(const Key& key, KeyState& state) {
  auto [entry, err] = bucket_.ReadLast(RosterKey(key));
  if (err) {
    fail(err.Text());
    return Step::Later;
  }
  if (!entry || entry->deleted) {
    // Gone while our entry was in it: a survivor's obituary of this node deleted it and sent the
    // notice. Gone, or never there, while ours was not (deleted by us before, or never written
    // because the engine did not answer between this attach and its release): the notice is
    // ours, unless another node's delete sent it after our attach (the node the page came from,
    // or that node's obituary), when that notice told of this leave too.
    const bool ours = state.owed && !state.inBucket && !(entry && noticeSentSinceAttach(*entry, state));
    if (ours && !noticeMayGo(state)) return Step::Wait;
    if (ours) hooks_.notice(key);
    state.inBucket = false;
    state.owed = false;
    state.waitingSince.reset();
    return Step::Done;
  }
  if (ParseRosterValue(entry->value).node != self_) {
    // Another node holds the page now: it went on there, with no notice.
    state.inBucket = false;
    state.owed = false;
    state.waitingSince.reset();
    return Step::Done;
  }
  // The entry stays ours while the notice waits: an attach elsewhere takes it, and then none goes.
  if (state.owed && !noticeMayGo(state)) return Step::Wait;
  auto [deleted, delErr] = bucket_.DeleteIf(entry->key, entry->revision, state.owed ? noticeMarker() : std::string());
  if (delErr) {
    fail(delErr.Text());
    return Step::Later;
  }
  if (!deleted) return Step::Later;
  state.inBucket = false;
  if (state.owed) hooks_.notice(key);
  state.owed = false;
  state.waitingSince.reset();
  return Step::Done;
}

}  // namespace cluster
