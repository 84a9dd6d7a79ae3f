#include "modules/cluster/Bucket.h"

#include <nats/nats.h>

#include "modules/cluster/Link.h"

namespace cluster {

namespace {

/// What each call waits for the engine, at most: while the link is down the caller defers its
/// work rather than waiting, and a slow answer must not hold the next call for long.
constexpr std::int64_t waitMs = 500;
/// The engine's JetStream error for a publish whose expected revision is not the subject's last.
constexpr jsErrCode wrongLastSequence = static_cast<jsErrCode>(10071);

errors::Error kvError(std::string_view what, natsStatus s) {
  return errors::Error("cluster roster: " + std::string(what) + ": " + natsStatus_GetText(s));
}

}  // namespace

struct Bucket::Impl {
  std::string name;
  int replicas = 1;
  bool adopted = false;
  jsCtx* js = nullptr;
  kvStore* kv = nullptr;
  ~Impl() {
    if (kv != nullptr) kvStore_Destroy(kv);
    if (js != nullptr) jsCtx_Destroy(js);
  }

  /// Makes the bucket, or binds to the one there.
  errors::Error bind() {
    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = name.c_str();
    cfg.History = 1;
    // On disk, so that an engine that keeps its store keeps the roster through a restart.
    cfg.StorageType = js_FileStorage;
    cfg.Replicas = replicas;
    kvStore* made = nullptr;
    natsStatus s = js_CreateKeyValue(&made, js, &cfg);
    if (s != NATS_OK) {
      // Made by another node already, perhaps with other settings: bind to it as it is.
      s = js_KeyValue(&made, js, name.c_str());
      if (s != NATS_OK) return kvError("bucket " + name, s);
      adopted = true;
    }
    if (kv != nullptr) kvStore_Destroy(kv);
    kv = made;
    return errors::Error();
  }
};

Bucket::Bucket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bucket::~Bucket() = default;

errors::Result<std::unique_ptr<Bucket>> Bucket::Open(Link& link, const std::string& name, int replicas) {
  auto impl = std::make_unique<Impl>();
  impl->name = name;
  impl->replicas = replicas;
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = waitMs;
  auto* nc = static_cast<natsConnection*>(link.Native());
  if (natsStatus s = natsConnection_JetStream(&impl->js, nc, &options); s != NATS_OK)
    return {nullptr, kvError("JetStream", s)};
  if (auto err = impl->bind()) return {nullptr, err};
  return {std::unique_ptr<Bucket>(new Bucket(std::move(impl))), errors::Error()};
}

bool Bucket::Adopted() const { return impl_->adopted; }

errors::Result<bool> Bucket::Exists() {
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&info, impl_->js, ("KV_" + impl_->name).c_str(), nullptr, &code);
  if (info != nullptr) jsStreamInfo_Destroy(info);
  if (s == NATS_OK) return {true, errors::Error()};
  if (s == NATS_NOT_FOUND) return {false, errors::Error()};
  return {false, kvError("bucket " + impl_->name, s)};
}

errors::Error Bucket::Make() {
  impl_->adopted = false;
  return impl_->bind();
}

errors::Result<std::optional<BucketEntry>> Bucket::Read(const std::string& key) {
  kvEntry* e = nullptr;
  const natsStatus s = kvStore_Get(&e, impl_->kv, key.c_str());
  if (s == NATS_NOT_FOUND) return {std::nullopt, errors::Error()};
  if (s != NATS_OK) return {std::nullopt, kvError("get " + key, s)};
  BucketEntry entry{key, kvEntry_ValueString(e), kvEntry_Revision(e)};
  kvEntry_Destroy(e);
  return {std::move(entry), errors::Error()};
}

errors::Result<std::optional<BucketEntry>> Bucket::ReadLast(const std::string& key) {
  // The library's get answers "not found" for a deleted key: the stream's last message on the
  // key's subject shows the delete's marker too. Asked directly, as the library's get asks (the
  // engine's permissions for the relay allow that way of reading the bucket).
  natsMsg* msg = nullptr;
  const std::string subject = "$KV." + impl_->name + "." + key;
  jsDirectGetMsgOptions options;
  jsDirectGetMsgOptions_Init(&options);
  options.LastBySubject = subject.c_str();
  const natsStatus s = js_DirectGetMsg(&msg, impl_->js, ("KV_" + impl_->name).c_str(), nullptr, &options);
  if (s == NATS_NOT_FOUND) return {std::nullopt, errors::Error()};
  if (s != NATS_OK) return {std::nullopt, kvError("get " + key, s)};
  const char* operation = nullptr;
  const bool deleted = natsMsgHeader_Get(msg, "KV-Operation", &operation) == NATS_OK && operation != nullptr &&
                       (std::string_view(operation) == "DEL" || std::string_view(operation) == "PURGE");
  const char* data = natsMsg_GetData(msg);
  BucketEntry entry{key, data != nullptr ? std::string(data, static_cast<std::size_t>(natsMsg_GetDataLength(msg))) : "",
                    natsMsg_GetSequence(msg), deleted};
  natsMsg_Destroy(msg);
  return {std::move(entry), errors::Error()};
}

errors::Result<std::uint64_t> Bucket::Write(const std::string& key, const std::string& value, std::uint64_t revision) {
  uint64_t rev = 0;
  // A create also takes a key whose last entry is a delete.
  const natsStatus s = revision == 0 ? kvStore_CreateString(&rev, impl_->kv, key.c_str(), value.c_str())
                                     : kvStore_UpdateString(&rev, impl_->kv, key.c_str(), value.c_str(), revision);
  if (s == NATS_OK) return {rev, errors::Error()};
  // The engine refuses a write against a revision that is no longer the last with a JetStream
  // error; the caller reads the entry again (and a failure of another kind shows there).
  if (s == NATS_ERR) return {0, errors::Error()};
  return {0, kvError("write " + key, s)};
}

errors::Result<bool> Bucket::DeleteIf(const std::string& key, std::uint64_t revision, const std::string& marker) {
  // The library's delete takes no revision: its message (a delete marker on the key's subject),
  // published with the revision the engine must find there.
  natsMsg* msg = nullptr;
  const std::string subject = "$KV." + impl_->name + "." + key;
  natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, marker.data(), static_cast<int>(marker.size()));
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, "KV-Operation", "DEL");
  if (s != NATS_OK) {
    natsMsg_Destroy(msg);
    return {false, kvError("delete " + key, s)};
  }
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.ExpectLastSubjectSeq = revision;
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  s = js_PublishMsg(&ack, impl_->js, msg, &options, &code);
  natsMsg_Destroy(msg);
  if (ack != nullptr) jsPubAck_Destroy(ack);
  if (s == NATS_OK) return {true, errors::Error()};
  if (code == wrongLastSequence) return {false, errors::Error()};
  return {false, kvError("delete " + key, s)};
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

errors::Error Bucket::Remove(const std::string& key) {
  const natsStatus s = kvStore_Delete(impl_->kv, key.c_str());
  if (s != NATS_OK && s != NATS_NOT_FOUND) return kvError("remove " + key, s);
  return errors::Error();
}

errors::Result<std::vector<BucketEntry>> Bucket::Entries() {
  std::vector<BucketEntry> out;
  kvWatchOptions options;
  kvWatchOptions_Init(&options);
  options.IgnoreDeletes = true;
  kvWatcher* watcher = nullptr;
  natsStatus s = kvStore_WatchAll(&watcher, impl_->kv, &options);
  if (s != NATS_OK) return {out, kvError("watch", s)};
  // The current value of every key, then an empty entry once they have all come.
  for (;;) {
    kvEntry* e = nullptr;
    s = kvWatcher_Next(&e, watcher, waitMs);
    if (s != NATS_OK || e == nullptr) break;
    out.push_back({kvEntry_Key(e), kvEntry_ValueString(e), kvEntry_Revision(e)});
    kvEntry_Destroy(e);
  }
  kvWatcher_Destroy(watcher);
  if (s != NATS_OK) return {{}, kvError("watch", s)};
  return {out, errors::Error()};
}

}  // namespace cluster
