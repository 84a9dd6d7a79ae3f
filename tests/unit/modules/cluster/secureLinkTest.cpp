/*
 * Checks the text an operator gets when connecting to the NATS engine fails. ExplainConnectFailure
 * takes the client's status and detail text, the link's security settings and the URL, and picks
 * the settings key most likely at fault. The tests feed it these values directly, so no engine or
 * network is needed.
 */
#include "modules/cluster/secureLink.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cluster::LinkSecurity;
using cluster::detail::ExplainConnectFailure;

const std::string url = "tls://127.0.0.1:4222";

// A certificate brings its key along; an empty certFile leaves both unset, which is a TLS link
// without a client certificate.
LinkSecurity tlsWith(std::string certFile) {
  LinkSecurity sec;
  sec.Tls = true;
  sec.CaFile = "/etc/relay/ca.pem";
  sec.CertFile = std::move(certFile);
  if (!sec.CertFile.empty()) sec.KeyFile = "/etc/relay/node.key";
  return sec;
}

// An engine that refuses the node's certificate ends the connection after a TLS 1.3 handshake,
// which the client has already taken as done: which of its next steps fails first is a race, and
// every outcome must name the certificate, not the CA or nothing.
TEST(ExplainConnectFailure, NamesTheKeyWhateverStepTheEnginesCloseBroke) {
  const struct {
    const char* label;
    natsStatus status;
    std::string detail;
    LinkSecurity sec;
    std::string starts;
  } cases[] = {
      {"an alert in the handshake", NATS_SSL_ERROR, "SSL Error (SSL handshake error: tlsv13 alert certificate required)",
       tlsWith("/etc/relay/node.pem"), "cluster.tls_cert_file: the engine ended the TLS handshake"},
      {"no answer to the CONNECT", NATS_PROTOCOL_ERROR, "Protocol Error (Expected 'PONG', got '')",
       tlsWith("/etc/relay/node.pem"), "cluster.tls_cert_file: the engine ended the TLS handshake"},
      {"the CONNECT's write", NATS_IO_ERROR, "IO Error ((comsock.c:536): SSL_write error: (null))",
       tlsWith("/etc/relay/node.pem"), "cluster.tls_cert_file: the engine ended the TLS handshake"},
      {"the CONNECT's write, no certificate given", NATS_IO_ERROR,
       "IO Error ((comsock.c:536): SSL_write error: (null))", tlsWith(""),
       "cluster link: the engine ended the TLS handshake; if it verifies its clients"},
      {"the engine's certificate refused here", NATS_SSL_ERROR,
       "SSL Error (SSL handshake error: certificate verify failed)", tlsWith("/etc/relay/node.pem"),
       "cluster.tls_ca_file: the engine's certificate is not signed by a CA in /etc/relay/ca.pem"},
      {"no engine on the port", NATS_NO_SERVER, "No server available for connection", tlsWith("/etc/relay/node.pem"),
       "cluster link: connect to " + url + ": No server available"},
      {"an I/O error of a plain link", NATS_IO_ERROR, "IO Error (SSL_write error)", LinkSecurity{},
       "cluster link: connect to " + url + ": IO Error"},
  };
  // The status alone does not decide. NATS_SSL_ERROR points to the certificate for an alert, but
  // to the CA when the detail says "certificate verify failed"; NATS_IO_ERROR counts as an ended
  // handshake with TLS on, and as a plain connect error with it off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto err = ExplainConnectFailure(c.status, c.detail, c.sec, url);
    ASSERT_TRUE(err);
    // rfind from position 0 matches only at the start, so the key or "cluster link" has to come
    // first in the text.
    EXPECT_EQ(err.Text().rfind(c.starts, 0), 0u) << err.Text();
    EXPECT_NE(err.Text().find(c.detail), std::string::npos) << "the client's own words are kept: " << err.Text();
  }
}

}  // namespace
