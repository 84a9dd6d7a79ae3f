/*
 * Turns config.yaml into the global Cfg and refuses values the relay cannot run with.
 * ParseServerConfig walks the root mapping and hands each section to its own read function, which
 * writes straight into that part of a Config that starts out with the defaults. These functions
 * judge only the kind of a value; ranges are left to CheckServerConfig, except for two cluster
 * counts clamped while being read. LoadServerConfig ties the steps together and must run before
 * other code relies on Cfg, since until then it holds only defaults.
 */
#include "modules/configs/serverConfig/serverConfig.h"

#include "modules/configs/serverConfig/configFile.h"
#include "modules/logger/logger.h"
#include "modules/util/addresses.h"
#include "modules/util/clientAddress.h"

#include <algorithm>
#include <utility>

namespace serverConfig {

Config Cfg;

namespace {

// Each visitor names its keys once, in Is(); the key's path names it in errors.

errors::Error readMongoDB(YamlReader& yaml, const YAML::Node& node, std::string_view path, MongoDB& out) {
  // The reader gives Is() every key of the mapping in turn. A visitor that falls through to the
  // last return has not taken the key, and the reader then records it as unknown without failing.
  return yaml.Entries(node, path, [&](MappingKey& key, const YAML::Node& v) {
    if (key.Is("hostname")) return yaml.Text(v, key.Path(), out.Hostname);
    // Kept as text, so 27017 and "27017" give the same string and nothing here checks that it is a
    // number.
    if (key.Is("port")) return yaml.Text(v, key.Path(), out.Port);
    if (key.Is("database")) return yaml.Text(v, key.Path(), out.Database);
    if (key.Is("username")) return yaml.Text(v, key.Path(), out.Username);
    if (key.Is("password")) return yaml.Text(v, key.Path(), out.Password);
    return errors::Error();
  });
}

errors::Error readMinecraftServer(YamlReader& yaml, const YAML::Node& node, std::string_view path, MinecraftServer& out) {
  return yaml.Entries(node, path, [&](MappingKey& key, const YAML::Node& v) {
    if (key.Is("host")) return yaml.Text(v, key.Path(), out.Host);
    if (key.Is("access_key")) return yaml.Text(v, key.Path(), out.AccessKey);
    if (key.Is("max_message_bytes")) return yaml.Int(v, key.Path(), out.MaxMessageBytes);
    if (key.Is("max_queue_bytes")) return yaml.Int(v, key.Path(), out.MaxQueueBytes);
    // Rates are read as numbers, so a fraction such as 0.5 is allowed; the byte sizes and line
    // counts around them must be whole.
    if (key.Is("max_frames_per_second")) return yaml.Number(v, key.Path(), out.MaxFramesPerSecond);
    if (key.Is("max_bytes_per_second")) return yaml.Number(v, key.Path(), out.MaxBytesPerSecond);
    if (key.Is("max_logged_frames_per_second")) return yaml.Int(v, key.Path(), out.MaxLoggedFramesPerSecond);
    return errors::Error();
  });
}

errors::Error readWebServer(YamlReader& yaml, const YAML::Node& node, std::string_view path, WebServer& out) {
  return yaml.Entries(node, path, [&](MappingKey& key, const YAML::Node& v) {
    if (key.Is("host")) return yaml.Text(v, key.Path(), out.Host);
    if (key.Is("allowed_origins")) {
      // Set before the value is read, so the key counts as given even when its value is null or
      // empty. AllowedOrigins alone could not tell that from a missing key.
      out.HasAllowedOrigins = true;
      return yaml.Text(v, key.Path(), out.AllowedOrigins);
    }
    if (key.Is("max_message_bytes")) return yaml.Int(v, key.Path(), out.MaxMessageBytes);
    if (key.Is("max_queue_bytes")) return yaml.Int(v, key.Path(), out.MaxQueueBytes);
    if (key.Is("max_frames_per_second")) return yaml.Number(v, key.Path(), out.MaxFramesPerSecond);
    if (key.Is("max_bytes_per_second")) return yaml.Number(v, key.Path(), out.MaxBytesPerSecond);
    if (key.Is("max_login_failures_per_minute")) return yaml.Int(v, key.Path(), out.MaxLoginFailuresPerMinute);
    // Stored as the raw list; CheckServerConfig splits it and looks at each address.
    if (key.Is("trusted_proxies")) return yaml.Text(v, key.Path(), out.TrustedProxies);
    if (key.Is("max_admission_failures_per_minute"))
      return yaml.Int(v, key.Path(), out.MaxAdmissionFailuresPerMinute);
    if (key.Is("throttle_addresses")) return yaml.Int(v, key.Path(), out.ThrottleAddresses);
    if (key.Is("max_connections_per_address")) return yaml.Int(v, key.Path(), out.MaxConnectionsPerAddress);
    if (key.Is("max_connections_per_token")) return yaml.Int(v, key.Path(), out.MaxConnectionsPerToken);
    if (key.Is("max_logged_frames_per_second")) return yaml.Int(v, key.Path(), out.MaxLoggedFramesPerSecond);
    return errors::Error();
  });
}

errors::Error readAdminServer(YamlReader& yaml, const YAML::Node& node, std::string_view path, AdminServer& out) {
  return yaml.Entries(node, path, [&](MappingKey& key, const YAML::Node& v) {
    if (key.Is("host")) return yaml.Text(v, key.Path(), out.Host);
    return errors::Error();
  });
}

errors::Error readServers(YamlReader& yaml, const YAML::Node& node, std::string_view path, Servers& out) {
  // Each level hands its key's path down, so the path grows from servers to servers.web to
  // servers.web.host, and an error deep inside names the full key. A section that is absent or
  // null keeps its defaults.
  return yaml.Entries(node, path, [&](MappingKey& key, const YAML::Node& v) {
    if (key.Is("minecraft")) return readMinecraftServer(yaml, v, key.Path(), out.MinecraftServer);
    if (key.Is("web")) return readWebServer(yaml, v, key.Path(), out.WebServer);
    if (key.Is("admin")) return readAdminServer(yaml, v, key.Path(), out.AdminServer);
    return errors::Error();
  });
}

errors::Error readTimeouts(YamlReader& yaml, const YAML::Node& node, std::string_view path, Timeouts& out) {
  // All values are seconds and may be fractions: 0.5 becomes 500 ms in Millis().
  return yaml.Entries(node, path, [&](MappingKey& key, const YAML::Node& v) {
    if (key.Is("write_stall")) return yaml.Number(v, key.Path(), out.WriteStall);
    if (key.Is("request_head")) return yaml.Number(v, key.Path(), out.RequestHead);
    if (key.Is("keep_alive_idle")) return yaml.Number(v, key.Path(), out.KeepAliveIdle);
    if (key.Is("store_operation")) return yaml.Number(v, key.Path(), out.StoreOperation);
    if (key.Is("shutdown_grace")) return yaml.Number(v, key.Path(), out.ShutdownGrace);
    return errors::Error();
  });
}

errors::Error readCluster(YamlReader& yaml, const YAML::Node& node, std::string_view path, cluster::Settings& out) {
  return yaml.Entries(node, path, [&](MappingKey& key, const YAML::Node& v) {
    if (key.Is("nats_urls")) return yaml.Text(v, key.Path(), out.NatsUrls);
    if (key.Is("node_name")) return yaml.Text(v, key.Path(), out.NodeName);
    if (key.Is("credentials_file")) return yaml.Text(v, key.Path(), out.CredentialsFile);
    if (key.Is("user")) return yaml.Text(v, key.Path(), out.User);
    if (key.Is("password_file")) return yaml.Text(v, key.Path(), out.PasswordFile);
    if (key.Is("tls_ca_file")) return yaml.Text(v, key.Path(), out.TlsCaFile);
    if (key.Is("tls_cert_file")) return yaml.Text(v, key.Path(), out.TlsCertFile);
    if (key.Is("tls_key_file")) return yaml.Text(v, key.Path(), out.TlsKeyFile);
    if (key.Is("tls_server_name")) return yaml.Text(v, key.Path(), out.TlsServerName);
    if (key.Is("subject_prefix")) return yaml.Text(v, key.Path(), out.SubjectPrefix);
    if (key.Is("delivery_threads")) {
      // Int needs a 64-bit target while the field is an int. Starting from the current value keeps
      // the default when the key is null, because Int then writes nothing.
      std::int64_t threads = out.DeliveryThreads;
      if (errors::Error err = yaml.Int(v, key.Path(), threads)) return err;
      // Clamped before narrowing, which could otherwise turn an absurd value into a plausible one:
      // 4294967297 would shrink to 1, but becomes 1024 here. Anything below -1 becomes -1, so a
      // negative input stays recognisably negative.
      out.DeliveryThreads = static_cast<int>(std::clamp<std::int64_t>(threads, -1, 1024));
      return errors::Error();
    }
    if (key.Is("link_ping")) return yaml.Number(v, key.Path(), out.LinkPing);
    if (key.Is("heartbeat")) return yaml.Number(v, key.Path(), out.Heartbeat);
    if (key.Is("fence_after")) return yaml.Number(v, key.Path(), out.FenceAfter);
    if (key.Is("dead_after")) return yaml.Number(v, key.Path(), out.DeadAfter);
    if (key.Is("probe_timeout")) return yaml.Number(v, key.Path(), out.ProbeTimeout);
    if (key.Is("barrier_interval")) return yaml.Number(v, key.Path(), out.BarrierInterval);
    if (key.Is("max_link_buffer_bytes")) return yaml.Int(v, key.Path(), out.MaxLinkBufferBytes);
    if (key.Is("max_unresolved")) return yaml.Int(v, key.Path(), out.MaxUnresolved);
    // Must be a plain boolean; a quoted "yes" is a parse error, not true.
    if (key.Is("roster")) return yaml.Bool(v, key.Path(), out.Roster);
    if (key.Is("roster_replicas")) {
      // Same steps as delivery_threads: the default survives a null, and the clamp comes before
      // the cast to int.
      std::int64_t replicas = out.RosterReplicas;
      if (errors::Error err = yaml.Int(v, key.Path(), replicas)) return err;
      out.RosterReplicas = static_cast<int>(std::clamp<std::int64_t>(replicas, -1, 1024));
      return errors::Error();
    }
    return errors::Error();
  });
}

}  // namespace

// Works on the Config it is given, not on Cfg. Settings with the same rule share a table of key
// and value, so a new setting needs only a row in the right table. The tables run in a fixed order
// and the first failure is returned, so a file with several bad values shows them one start at a
// time.
errors::Error CheckServerConfig(const Config& cfg) {
  const auto& s = cfg.Servers;
  const std::pair<const char*, std::int64_t> sizes[] = {
      {"servers.web.max_message_bytes", s.WebServer.MaxMessageBytes},
      {"servers.web.max_queue_bytes", s.WebServer.MaxQueueBytes},
      {"servers.minecraft.max_message_bytes", s.MinecraftServer.MaxMessageBytes},
      {"servers.minecraft.max_queue_bytes", s.MinecraftServer.MaxQueueBytes},
  };
  for (const auto& [key, value] : sizes) {
    // Zero is refused here, unlike in the rates and counts below, where it means no limit.
    if (value > 0) continue;
    return errors::Error(std::string(key) + " must be positive");
  }
  const std::pair<const char*, double> rates[] = {
      {"servers.web.max_frames_per_second", s.WebServer.MaxFramesPerSecond},
      {"servers.web.max_bytes_per_second", s.WebServer.MaxBytesPerSecond},
      {"servers.minecraft.max_frames_per_second", s.MinecraftServer.MaxFramesPerSecond},
      {"servers.minecraft.max_bytes_per_second", s.MinecraftServer.MaxBytesPerSecond},
  };
  for (const auto& [key, value] : rates) {
    // 0 passes as "no limit". The upper bound also refuses infinity, which the number reader
    // accepts as "inf".
    if (value >= 0 && value < 1e15) continue;  // also refuses NaN
    return errors::Error(std::string(key) + " must be a number not below 0 (0: no limit)");
  }
  const std::pair<const char*, std::int64_t> counts[] = {
      {"servers.web.max_login_failures_per_minute", s.WebServer.MaxLoginFailuresPerMinute},
      {"servers.web.max_admission_failures_per_minute", s.WebServer.MaxAdmissionFailuresPerMinute},
      {"servers.web.max_connections_per_address", s.WebServer.MaxConnectionsPerAddress},
      {"servers.web.max_connections_per_token", s.WebServer.MaxConnectionsPerToken},
      {"servers.web.max_logged_frames_per_second", s.WebServer.MaxLoggedFramesPerSecond},
      {"servers.minecraft.max_logged_frames_per_second", s.MinecraftServer.MaxLoggedFramesPerSecond},
  };
  for (const auto& [key, value] : counts) {
    // Whole numbers where 0 is a valid choice, so only negative values fail.
    if (value >= 0) continue;
    return errors::Error(std::string(key) + " must not be negative");
  }
  // Kept out of the counts above because 0 is not allowed: it is the number of addresses a table
  // keeps, not a limit that can be switched off.
  if (s.WebServer.ThrottleAddresses <= 0) return errors::Error("servers.web.throttle_addresses must be positive");
  // The message quotes the single entry that failed, since the list may hold several.
  for (const auto& proxy : util::SplitList(s.WebServer.TrustedProxies)) {
    if (util::ParseIpAddress(proxy)) continue;
    return errors::Error("servers.web.trusted_proxies: \"" + proxy + "\" is not an IPv4 or IPv6 address");
  }
  // Pointers avoid copying the strings; they stay valid because cfg outlives the table.
  const std::pair<const char*, const std::string*> hosts[] = {
      {"servers.web.host", &s.WebServer.Host},
      {"servers.minecraft.host", &s.MinecraftServer.Host},
      {"servers.admin.host", &s.AdminServer.Host},
  };
  for (const auto& [key, host] : hosts) {
    // "[::1]:8080", "::1": the listeners bind IPv4 only, and would otherwise fail out of sight.
    if (host->find('[') == std::string::npos && std::count(host->begin(), host->end(), ':') < 2) continue;
    return errors::Error(std::string(key) + ": \"" + *host +
                         "\" is an IPv6 address; the listeners listen on IPv4 only (use an IPv4 address or an empty host)");
  }
  const auto& t = cfg.Timeouts;
  const std::pair<const char*, double> times[] = {
      {"timeouts.write_stall", t.WriteStall},         {"timeouts.request_head", t.RequestHead},
      {"timeouts.keep_alive_idle", t.KeepAliveIdle},  {"timeouts.store_operation", t.StoreOperation},
      {"timeouts.shutdown_grace", t.ShutdownGrace},
  };
  for (const auto& [key, value] : times) {
    // Zero is refused, as these times have no "off" value. The upper bound keeps the conversion in
    // Millis() far inside 64 bits: just under 1e9 seconds is about 1e12 ms.
    if (value > 0 && value < 1e9) continue;  // also refuses NaN
    return errors::Error(std::string(key) + " must be a positive number of seconds");
  }
  // Runs before Enabled() is asked, so a bad nats_urls is reported whether or not the cluster
  // turns out to be on.
  if (auto err = cluster::CheckUrls(cfg.Cluster.NatsUrls)) return err;
  // The cluster's keys matter only when it is on: one node never reads them.
  if (cfg.Cluster.Enabled()) return cluster::Check(cfg.Cluster);
  return errors::Error();
}

errors::Result<Config> ParseServerConfig(std::string_view text, std::vector<UnknownKey>* unknownKeys) {
  YamlReader yaml;
  YAML::Node root;
  // Starts with the defaults of serverConfig.h; a key that is missing or null leaves its field as
  // it is here.
  Config cfg;
  errors::Error err = yaml.Load(text, root);
  // The root is walked only when Load succeeded. "config" stands for the root in errors alone: a
  // file holding just the word abc fails with: cannot unmarshal "abc" into config (a mapping). Key
  // paths start below it, as in servers.web.
  if (!err) err = yaml.Document(root, "config", [&](MappingKey& key, const YAML::Node& v) {
    if (key.Is("debug")) return yaml.Bool(v, key.Path(), cfg.Debug);
    if (key.Is("orv_settings_config_path")) return yaml.Text(v, key.Path(), cfg.OrvSettingsConfigPath);
    if (key.Is("mongodb")) return readMongoDB(yaml, v, key.Path(), cfg.MongoDB);
    if (key.Is("servers")) return readServers(yaml, v, key.Path(), cfg.Servers);
    if (key.Is("timeouts")) return readTimeouts(yaml, v, key.Path(), cfg.Timeouts);
    if (key.Is("cluster")) return readCluster(yaml, v, key.Path(), cfg.Cluster);
    return errors::Error();
  });
  // The sections read before the error are dropped with cfg, so a caller never sees a half-filled
  // Config, and unknownKeys is left as it was.
  if (err) return {Config(), std::move(err)};
  if (unknownKeys) *unknownKeys = yaml.UnknownKeys();
  return {std::move(cfg), errors::Error()};
}

void LoadServerConfig() {
  // An unreadable file is logged and read as empty text, which parses to the defaults.
  auto [text, readErr] = ReadWholeFile("config.yaml");
  // Not fatal: text is empty after a failed read, and the start goes on with the defaults, subject
  // to the same check as a file's values.
  if (readErr) logger::Plain("failed to load yaml file " + readErr.Text());
  std::vector<UnknownKey> unknownKeys;
  auto [cfg, parseErr] = ParseServerConfig(text, &unknownKeys);
  if (parseErr) ExitWithPlainLine("failed to unmarshal config yaml" + parseErr.Text());
  // Assigned before the check, which is harmless to readers of Cfg: a failed check ends the
  // process and does not return to the caller.
  Cfg = std::move(cfg);
  // Done ahead of the check on purpose of order: if a misspelt key leaves a field at a value the
  // check refuses, the unknown key has been handed over before the process exits.
  LogUnknownKeys(unknownKeys, "config.yaml");
  if (auto err = CheckServerConfig(Cfg)) ExitWithPlainLine("invalid config yaml: " + err.Text());
}

}  // namespace serverConfig
