/*
 * Splits the engine URL list and judges a cluster configuration by its values alone. ParseUrls is
 * the one splitter: Tls, CheckUrls and the link checks all go through it, so they agree on what
 * counts as a URL. Check gathers its problems as text in a single list, which checkLinkSecurity
 * appends to last, and joins them into one Error, so an operator sees them together. An Error
 * built with no text stands for acceptance.
 */
#include "modules/cluster/Settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>
#include <utility>

#include "modules/cluster/subjects.h"

namespace cluster {
namespace {

// Stream formatting keeps messages short: 0.5 prints as "0.5", where std::to_string would give
// "0.500000". It rounds to six significant digits, so the text may differ slightly from the value
// compared.
std::string number(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isTlsUrl(std::string_view url) {
  constexpr std::string_view scheme = "tls://";
  if (url.size() < scheme.size()) return false;
  // The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte can
  // be.
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

/// The TLS keys that are set, as "cluster.tls_ca_file, cluster.tls_key_file".
std::string tlsKeysSet(const Settings& s) {
  const std::pair<const char*, const std::string*> keys[] = {{"cluster.tls_ca_file", &s.TlsCaFile},
                                                             {"cluster.tls_cert_file", &s.TlsCertFile},
                                                             {"cluster.tls_key_file", &s.TlsKeyFile},
                                                             {"cluster.tls_server_name", &s.TlsServerName}};
  std::string out;
  for (const auto& [key, value] : keys) {
    if (value->empty()) continue;
    // checkLinkSecurity looks for this comma to choose between "is" and "are", so one key alone
    // must never produce one.
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out;
}

/// The rules between the link's TLS and credential keys; the files are read at the start.
void checkLinkSecurity(const Settings& s, std::vector<std::string>& problems) {
  const auto urls = Settings::ParseUrls(s.NatsUrls);
  const auto plain = std::find_if(urls.begin(), urls.end(), [](const std::string& u) { return !isTlsUrl(u); });
  const bool anyTls = std::any_of(urls.begin(), urls.end(), isTlsUrl);
  if (anyTls && plain != urls.end())
    problems.push_back("cluster.nats_urls mixes tls:// URLs with " + *plain +
                       ": the link is TLS to every server or to none");
  const std::string tlsKeys = tlsKeysSet(s);
  // An empty URL list also leaves anyTls false, so TLS keys are refused on a single node too.
  if (!tlsKeys.empty() && !anyTls)
    problems.push_back(tlsKeys + (tlsKeys.find(',') == std::string::npos ? " is" : " are") +
                       " set, but cluster.nats_urls names no tls:// URL: write each server as tls://host:port (the "
                       "TLS keys never make a nats:// URL secure)");
  if (!s.TlsCertFile.empty() && s.TlsKeyFile.empty())
    problems.push_back("cluster.tls_cert_file needs cluster.tls_key_file, the certificate's private key");
  if (s.TlsCertFile.empty() && !s.TlsKeyFile.empty())
    problems.push_back("cluster.tls_key_file needs cluster.tls_cert_file, the certificate it is the key of");
  if (!s.User.empty() && s.PasswordFile.empty())
    problems.push_back("cluster.user needs cluster.password_file, the file that holds its password");
  if (s.User.empty() && !s.PasswordFile.empty())
    problems.push_back("cluster.password_file needs cluster.user, the user it is the password of");
  // Only the user is tested: a password file without a user has already been reported above.
  if (!s.CredentialsFile.empty() && !s.User.empty())
    problems.push_back("cluster.credentials_file and cluster.user are two ways to give the engine credentials: "
                       "set one of them");
}

}  // namespace

bool Settings::Tls() const {
  const auto urls = ParseUrls(NatsUrls);
  return std::any_of(urls.begin(), urls.end(), isTlsUrl) || !tlsKeysSet(*this).empty();
}

std::vector<std::string> Settings::ParseUrls(std::string_view urls) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // With "a, b" the first pass takes "a" and moves start to 2; the second finds no comma, trims "
  // b" to "b" and sets start to 5, past the size of 4, which ends the loop. start may equal the
  // size after a trailing comma: substr allows that and gives an empty piece, which is dropped.
  while (start <= urls.size()) {
    std::size_t comma = urls.find(',', start);
    if (comma == std::string_view::npos) comma = urls.size();
    std::string_view piece = urls.substr(start, comma - start);
    while (!piece.empty() && isBlank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isBlank(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

errors::Error CheckUrls(std::string_view natsUrls) {
  // all_of is true for an empty string, so an absent value passes here. " , " is not blank,
  // because of its comma, and yields no URL, so it is refused.
  const bool blank = std::all_of(natsUrls.begin(), natsUrls.end(), isBlank);
  if (blank || !Settings::ParseUrls(natsUrls).empty()) return errors::Error();
  return errors::Error("cluster.nats_urls names no URL: \"" + std::string(natsUrls) +
                       "\" (leave it empty or out for one node)");
}

errors::Error Check(const Settings& s) {
  std::vector<std::string> problems;
  const struct {
    const char* key;
    double value;
  } times[] = {{"link_ping", s.LinkPing},       {"heartbeat", s.Heartbeat},         {"fence_after", s.FenceAfter},
               {"dead_after", s.DeadAfter},     {"probe_timeout", s.ProbeTimeout}, {"barrier_interval", s.BarrierInterval}};
  // The bound below is judged only when all six times are usable; otherwise one bad value would
  // draw a second, misleading complaint.
  bool timesOk = true;
  for (const auto& t : times) {
    // !(x > 0) also catches NaN, which no comparison below would.
    if (!(t.value > 0) || !std::isfinite(t.value)) {
      problems.push_back(std::string("cluster.") + t.key + " must be a positive number of seconds, not " + number(t.value));
      timesOk = false;
    }
  }
  if (timesOk) {
    // With the defaults this is 1 + 3 * 1 + 0.5 = 4.5, which a dead_after of 6 exceeds; exactly
    // 4.5 is refused.
    const double bound = s.FenceAfter + 3 * s.LinkPing + s.Heartbeat;
    if (!(s.DeadAfter > bound))
      problems.push_back("cluster.dead_after must be more than cluster.fence_after + 3 * cluster.link_ping + "
                         "cluster.heartbeat (" + number(s.FenceAfter) + " + 3 * " + number(s.LinkPing) + " + " +
                         number(s.Heartbeat) + " = " + number(bound) + "), not " + number(s.DeadAfter));
  }
  if (s.DeliveryThreads < 1)
    problems.push_back("cluster.delivery_threads must be at least 1, not " + std::to_string(s.DeliveryThreads));
  if (s.MaxLinkBufferBytes < 1)
    problems.push_back("cluster.max_link_buffer_bytes must be positive, not " + std::to_string(s.MaxLinkBufferBytes));
  if (s.RosterReplicas < 1 || s.RosterReplicas > 5)
    problems.push_back("cluster.roster_replicas must be 1 to 5, not " + std::to_string(s.RosterReplicas));
  if (s.MaxUnresolved < 1)
    problems.push_back("cluster.max_unresolved must be positive, not " + std::to_string(s.MaxUnresolved));
  // The dot rule is an else branch, so a prefix draws at most one complaint.
  if (!ValidPrefix(s.SubjectPrefix))
    problems.push_back("cluster.subject_prefix must be dot-separated words of letters, digits, '-' and '_', not \"" +
                       s.SubjectPrefix + "\"");
  else if (s.Roster && s.SubjectPrefix.find('.') != std::string::npos)
    problems.push_back("cluster.subject_prefix must be one word while cluster.roster is on: the bucket \"" +
                       s.SubjectPrefix + "-roster\" cannot have a dot in its name");
  if (!s.NodeName.empty() && !ValidNodeName(s.NodeName))
    problems.push_back("cluster.node_name must be 1 to 64 letters, digits, '-' or '_', not \"" + s.NodeName + "\"");
  checkLinkSecurity(s, problems);

  if (problems.empty()) return errors::Error();
  std::string text = problems[0];
  for (std::size_t i = 1; i < problems.size(); ++i) text += "; " + problems[i];
  return errors::Error(text);
}

}  // namespace cluster
