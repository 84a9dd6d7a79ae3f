#include "modules/cluster/Settings.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "modules/cluster/subjects.h"

namespace cluster {
namespace {

std::string number(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::vector<std::string> Settings::ParseUrls(std::string_view urls) {
  std::vector<std::string> out;
  std::size_t start = 0;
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
  } times[] = {{"link_ping", s.linkPing},       {"heartbeat", s.heartbeat},         {"fence_after", s.fenceAfter},
               {"dead_after", s.deadAfter},     {"probe_timeout", s.probeTimeout}, {"barrier_interval", s.barrierInterval}};
  bool timesOk = true;
  for (const auto& t : times) {
    // !(x > 0) also catches NaN, which no comparison below would.
    if (!(t.value > 0) || !std::isfinite(t.value)) {
      problems.push_back(std::string("cluster.") + t.key + " must be a positive number of seconds, not " + number(t.value));
      timesOk = false;
    }
  }
  if (timesOk) {
    const double bound = s.fenceAfter + 3 * s.linkPing + s.heartbeat;
    if (!(s.deadAfter > bound))
      problems.push_back("cluster.dead_after must be more than cluster.fence_after + 3 * cluster.link_ping + "
                         "cluster.heartbeat (" + number(s.fenceAfter) + " + 3 * " + number(s.linkPing) + " + " +
                         number(s.heartbeat) + " = " + number(bound) + "), not " + number(s.deadAfter));
  }
  if (s.deliveryThreads < 1)
    problems.push_back("cluster.delivery_threads must be at least 1, not " + std::to_string(s.deliveryThreads));
  if (s.maxLinkBufferBytes < 1)
    problems.push_back("cluster.max_link_buffer_bytes must be positive, not " + std::to_string(s.maxLinkBufferBytes));
  if (s.rosterReplicas < 1 || s.rosterReplicas > 5)
    problems.push_back("cluster.roster_replicas must be 1 to 5, not " + std::to_string(s.rosterReplicas));
  if (s.maxUnresolved < 1)
    problems.push_back("cluster.max_unresolved must be positive, not " + std::to_string(s.maxUnresolved));
  if (!ValidPrefix(s.subjectPrefix))
    problems.push_back("cluster.subject_prefix must be dot-separated words of letters, digits, '-' and '_', not \"" +
                       s.subjectPrefix + "\"");
  else if (s.roster && s.subjectPrefix.find('.') != std::string::npos)
    problems.push_back("cluster.subject_prefix must be one word while cluster.roster is on: the bucket \"" +
                       s.subjectPrefix + "-roster\" cannot have a dot in its name");
  if (!s.nodeName.empty() && !ValidNodeName(s.nodeName))
    problems.push_back("cluster.node_name must be 1 to 64 letters, digits, '-' or '_', not \"" + s.nodeName + "\"");

  if (problems.empty()) return errors::Error();
  std::string text = problems[0];
  for (std::size_t i = 1; i < problems.size(); ++i) text += "; " + problems[i];
  return errors::Error(text);
}

}  // namespace cluster
