/*
 * Keeps two tables of open connections, each under its own mutex: counts by address, and member
 * lists by token. An address slot is refused at the cap and gives its count back when it is
 * destroyed, while a new connection of a token is always taken in and older ones are handed back
 * for the caller to close. Both tables drop a key once nothing is left under it.
 */
#include "servers/web/connectionCaps.h"

#include <algorithm>
#include <utility>

namespace servers::web {

/// One taken slot; its end gives it back.
struct AddressConnections::Slot {
  Slot(AddressConnections* t, std::string k) : table(t), key(std::move(k)) {}
  Slot(const Slot&) = delete;  // one release per slot taken
  Slot& operator=(const Slot&) = delete;
  ~Slot() { table->release(key); }
  AddressConnections* table;
  std::string key;
};

std::shared_ptr<void> AddressConnections::Take(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    std::size_t& open = open_[key];
    if (cap_ != 0 && open >= cap_) return nullptr;  // the entry was there: a key at its cap has slots
    ++open;
  }
  return std::make_shared<Slot>(this, key);
}

std::size_t AddressConnections::Addresses() {
  std::lock_guard lock(mu_);
  return open_.size();
}

void AddressConnections::release(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto it = open_.find(key);
  if (it == open_.end()) return;
  if (--it->second == 0) open_.erase(it);
}

std::vector<ws::ConnPtr> TokenConnections::Join(const std::string& token, const ws::ConnPtr& conn) {
  std::vector<ws::ConnPtr> toClose;
  std::lock_guard lock(mu_);
  if (!tokenOf_.emplace(conn.get(), token).second) return toClose;  // joined already
  Token& t = byToken_[token];
  t.members.push_back(Member{conn.get(), conn});
  ++t.counted;
  if (cap_ == 0) return toClose;
  // With a cap of 2, a third join makes counted 3: the oldest member is marked closing, counted
  // falls to 2 and the loop stops. Marked members stay listed until Leave, so later joins skip
  // them.
  for (Member& m : t.members) {
    if (t.counted <= cap_) break;
    if (m.closing) continue;
    m.closing = true;
    --t.counted;
    if (auto old = m.conn.lock()) toClose.push_back(std::move(old));
  }
  return toClose;
}

void TokenConnections::Leave(const ws::Connection* conn) {
  std::lock_guard lock(mu_);
  const auto found = tokenOf_.find(conn);
  if (found == tokenOf_.end()) return;
  const auto t = byToken_.find(found->second);
  // Erased only after the look-up above, which reads the token out of this entry.
  tokenOf_.erase(found);
  if (t == byToken_.end()) return;
  auto& members = t->second.members;
  const auto m = std::find_if(members.begin(), members.end(), [conn](const Member& x) { return x.raw == conn; });
  if (m != members.end()) {
    // Join already took a closing member off the count.
    if (!m->closing) --t->second.counted;
    members.erase(m);
  }
  if (members.empty()) byToken_.erase(t);
}

}  // namespace servers::web
