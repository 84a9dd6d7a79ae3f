/*
 * Puts a LinkSecurity onto the client's options before a connect, and turns a connect that failed
 * into an error naming the setting to look at. SetSecurityOptions applies the options one by one
 * and returns at the first the client rejects. ConnectFailure adds the client's last error to the
 * status text and passes both to ExplainConnectFailure, which depends on its arguments alone. That
 * reading matches pieces of the client's and the TLS library's messages, so it relies on their
 * wording.
 */
#include "modules/cluster/secureLink.h"

#include <string_view>

namespace cluster::detail {
namespace {

/// The client's status text and its last error of this thread, as "SSL Error (SSL handshake error: ...)".
std::string detailOf(natsStatus s) {
  // The last error is kept per thread, so this has to run on the thread whose call failed, before
  // another client call there can replace it. Text the status already contains is not added twice.
  std::string text = natsStatus_GetText(s);
  const char* last = nats_GetLastError(nullptr);
  if (last != nullptr && *last != '\0' && text.find(last) == std::string::npos) text += std::string(" (") + last + ")";
  return text;
}

bool has(const std::string& text, std::string_view piece) { return text.find(piece) != std::string::npos; }

errors::Error keyError(std::string_view key, const std::string& what) {
  return errors::Error("cluster." + std::string(key) + ": " + what);
}

}  // namespace

errors::Error SetSecurityOptions(natsOptions* opts, const LinkSecurity& sec, std::chrono::milliseconds writeDeadline) {
  if (sec.Tls) {
    // Without it a tls:// URL to a server that offers no TLS would be used in plain text.
    if (natsStatus s = natsOptions_SetSecure(opts, true); s != NATS_OK)
      return errors::Error("cluster link: TLS: " + detailOf(s));
    if (natsStatus s = natsOptions_SetWriteDeadline(opts, writeDeadline.count()); s != NATS_OK)
      return errors::Error("cluster link: TLS write deadline: " + detailOf(s));
    if (!sec.CaFile.empty())
      if (natsStatus s = natsOptions_LoadCATrustedCertificates(opts, sec.CaFile.c_str()); s != NATS_OK)
        return keyError("tls_ca_file", sec.CaFile + " holds no CA certificate the engine's client can load: " + detailOf(s));
    if (!sec.CertFile.empty())
      if (natsStatus s = natsOptions_LoadCertificatesChain(opts, sec.CertFile.c_str(), sec.KeyFile.c_str());
          s != NATS_OK) {
        const std::string detail = detailOf(s);
        // One call loads both the certificate chain and the key, so only the error text tells
        // which of the two files to name.
        if (has(detail, "private key"))
          return keyError("tls_key_file", sec.KeyFile + " is no private key of cluster.tls_cert_file's certificate: " +
                                              detail);
        return keyError("tls_cert_file", sec.CertFile + " holds no certificate chain the engine's client can load: " +
                                             detail);
      }
    if (!sec.ServerName.empty())
      if (natsStatus s = natsOptions_SetExpectedHostname(opts, sec.ServerName.c_str()); s != NATS_OK)
        return keyError("tls_server_name", detailOf(s));
  }
  // Credentials are set outside the TLS block, so they apply to a plain link as well. The null
  // stands for a separate seed file: the one credentials file holds both the user's token and its
  // seed.
  if (!sec.CredentialsFile.empty())
    if (natsStatus s = natsOptions_SetUserCredentialsFromFiles(opts, sec.CredentialsFile.c_str(), nullptr);
        s != NATS_OK)
      return keyError("credentials_file", detailOf(s));
  if (!sec.User.empty())
    if (natsStatus s = natsOptions_SetUserInfo(opts, sec.User.c_str(), sec.Password.c_str()); s != NATS_OK)
      return keyError("user", detailOf(s));
  return errors::Error();
}

errors::Error ConnectFailure(natsStatus s, const LinkSecurity& sec, const std::string& url) {
  return ExplainConnectFailure(s, detailOf(s), sec, url);
}

// The order of the tests matters, because several causes share a status: the specific readings
// come first, the general TLS one late, and whatever matches none is returned as the plain connect
// error.
errors::Error ExplainConnectFailure(natsStatus s, const std::string& detail, const LinkSecurity& sec,
                                    const std::string& url) {
  const std::string plain = "cluster link: connect to " + url + ": " + detail;
  // The text is tested as well, so that a refusal reported under another status is still
  // recognised. With both kinds of credentials set, the credentials file is the one named.
  if (s == NATS_CONNECTION_AUTH_FAILED || has(detail, "Authorization Violation")) {
    if (!sec.CredentialsFile.empty())
      return keyError("credentials_file", "the engine refused the credentials in " + sec.CredentialsFile + ": " + detail);
    if (!sec.User.empty())
      return keyError("user", "the engine refused user \"" + sec.User +
                                  "\" with the password in cluster.password_file: " + detail);
    return errors::Error("cluster link: the engine asks for credentials: set cluster.user and cluster.password_file, "
                         "or cluster.credentials_file: " + detail);
  }
  // Stands before the test of sec.Tls, so it is reported whatever that setting says.
  if (s == NATS_SECURE_CONNECTION_WANTED)
    return keyError("nats_urls", "the engine at " + url + " offers no TLS, and a tls:// URL is never used in plain "
                                 "text: " + detail);
  if (!sec.Tls) return errors::Error(plain);
  // A name mismatch is an SSL error too; left to the general case below, it would be blamed on the
  // CA file.
  if (s == NATS_SSL_ERROR && (has(detail, "hostname mismatch") || has(detail, "IP address mismatch"))) {
    if (!sec.ServerName.empty())
      return keyError("tls_server_name", "the engine's certificate is not for \"" + sec.ServerName + "\": " + detail);
    return keyError("tls_server_name", "the engine's certificate is not for the host in cluster.nats_urls: set "
                                       "cluster.tls_server_name to a name it carries: " + detail);
  }
  // The engine's alert in the handshake, or the connection it closes at once after it (TLS 1.3
  // tells the client of a refused certificate only then): it did not take this node's certificate.
  // After such a close the client's next step fails: the read of the engine's answer to its
  // CONNECT, or, when the close came first, the TLS write of the CONNECT itself.
  const bool closedAtHandshake = (s == NATS_SSL_ERROR && has(detail, "alert")) ||
                                 (s == NATS_PROTOCOL_ERROR && has(detail, "Expected 'PONG', got ''")) ||
                                 (s == NATS_IO_ERROR && has(detail, "SSL_write error"));
  // Comes before the general SSL case because an alert has that status as well. For example, an IO
  // error whose detail holds "SSL_write error" lands here and names tls_cert_file when a
  // certificate is configured, or else suggests setting one.
  if (closedAtHandshake) {
    if (!sec.CertFile.empty())
      return keyError("tls_cert_file", "the engine ended the TLS handshake: it does not accept the certificate in " +
                                           sec.CertFile + ": " + detail);
    return errors::Error("cluster link: the engine ended the TLS handshake; if it verifies its clients, set "
                         "cluster.tls_cert_file and cluster.tls_key_file: " + detail);
  }
  // The SSL errors left over are read as a certificate that does not chain to a trusted CA; the
  // detail is appended, so a different cause still shows in the line.
  if (s == NATS_SSL_ERROR) {
    if (!sec.CaFile.empty())
      return keyError("tls_ca_file", "the engine's certificate is not signed by a CA in " + sec.CaFile + ": " + detail);
    return keyError("tls_ca_file", "the engine's certificate is not signed by a CA this system trusts: set "
                                   "cluster.tls_ca_file: " + detail);
  }
  return errors::Error(plain);
}

}  // namespace cluster::detail
