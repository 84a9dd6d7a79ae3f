#include "modules/cluster/Bucket.h"

#include <nats/nats.h>

#include "modules/cluster/Link.h"

namespace cluster {

namespace {

errors::Error kvError(std::string_view what, natsStatus s) {
  return errors::Error("cluster roster: " + std::string(what) + ": " + natsStatus_GetText(s));
}

}  // namespace

struct Bucket::Impl {
  jsCtx* js = nullptr;
  kvStore* kv = nullptr;
  ~Impl() {
    if (kv != nullptr) kvStore_Destroy(kv);
    if (js != nullptr) jsCtx_Destroy(js);
  }
};

Bucket::Bucket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bucket::~Bucket() = default;

errors::Result<std::unique_ptr<Bucket>> Bucket::Open(Link& link, const std::string& name) {
  auto impl = std::make_unique<Impl>();
  auto* nc = static_cast<natsConnection*>(link.Native());
  if (natsStatus s = natsConnection_JetStream(&impl->js, nc, nullptr); s != NATS_OK)
    return {nullptr, kvError("JetStream", s)};
  kvConfig cfg;
  kvConfig_Init(&cfg);
  cfg.Bucket = name.c_str();
  cfg.History = 1;
  // What the bucket holds is only true while the nodes run: memory is enough, and fast.
  cfg.StorageType = js_MemoryStorage;
  natsStatus s = js_CreateKeyValue(&impl->kv, impl->js, &cfg);
  if (s != NATS_OK) {
    // Made by another node already, perhaps with other settings: bind to it as it is.
    s = js_KeyValue(&impl->kv, impl->js, name.c_str());
    if (s != NATS_OK) return {nullptr, kvError("bucket " + name, s)};
  }
  return {std::unique_ptr<Bucket>(new Bucket(std::move(impl))), errors::Error()};
}

errors::Error Bucket::Put(const std::string& key, const std::string& value) {
  uint64_t rev = 0;
  if (natsStatus s = kvStore_PutString(&rev, impl_->kv, key.c_str(), value.c_str()); s != NATS_OK)
    return kvError("put " + key, s);
  return errors::Error();
}

errors::Result<bool> Bucket::Create(const std::string& key, const std::string& value) {
  uint64_t rev = 0;
  const natsStatus s = kvStore_CreateString(&rev, impl_->kv, key.c_str(), value.c_str());
  if (s == NATS_OK) return {true, errors::Error()};
  // The engine refuses a create of a key that has a value with a JetStream error.
  if (s == NATS_ERR) {
    kvEntry* e = nullptr;
    if (kvStore_Get(&e, impl_->kv, key.c_str()) == NATS_OK) {
      kvEntry_Destroy(e);
      return {false, errors::Error()};
    }
  }
  return {false, kvError("create " + key, s)};
}

errors::Result<bool> Bucket::ClearIf(const std::string& key, const std::string& value) {
  kvEntry* e = nullptr;
  natsStatus s = kvStore_Get(&e, impl_->kv, key.c_str());
  if (s == NATS_NOT_FOUND) return {false, errors::Error()};
  if (s != NATS_OK) return {false, kvError("get " + key, s)};
  const bool ours = value == kvEntry_ValueString(e);
  const uint64_t revision = kvEntry_Revision(e);
  kvEntry_Destroy(e);
  if (!ours) return {false, errors::Error()};
  uint64_t rev = 0;
  s = kvStore_UpdateString(&rev, impl_->kv, key.c_str(), "", revision);
  if (s == NATS_OK) return {true, errors::Error()};
  if (s == NATS_ERR) return {false, errors::Error()};  // changed meanwhile: no longer ours
  return {false, kvError("clear " + key, s)};
}

errors::Error Bucket::Remove(const std::string& key) {
  const natsStatus s = kvStore_Delete(impl_->kv, key.c_str());
  if (s != NATS_OK && s != NATS_NOT_FOUND) return kvError("remove " + key, s);
  return errors::Error();
}

errors::Result<std::vector<std::pair<std::string, std::string>>> Bucket::Entries() {
  std::vector<std::pair<std::string, std::string>> out;
  kvKeysList keys{};
  natsStatus s = kvStore_Keys(&keys, impl_->kv, nullptr);
  if (s == NATS_NOT_FOUND) return {out, errors::Error()};
  if (s != NATS_OK) return {out, kvError("keys", s)};
  for (int i = 0; i < keys.Count; ++i) {
    kvEntry* e = nullptr;
    if (kvStore_Get(&e, impl_->kv, keys.Keys[i]) != NATS_OK) continue;  // cleared or deleted meanwhile
    std::string value = kvEntry_ValueString(e);
    kvEntry_Destroy(e);
    if (!value.empty()) out.emplace_back(keys.Keys[i], std::move(value));
  }
  kvKeysList_Destroy(&keys);
  return {out, errors::Error()};
}

}  // namespace cluster
