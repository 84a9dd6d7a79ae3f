#pragma once

#include <string>

#include "modules/cluster/Settings.h"
#include "platform/errors/Error.h"

namespace cluster {

/// How the node's link proves itself to the engine and checks the engine in turn: TLS with its
/// files, and the node's credentials. It holds the password read from password_file: never log it.
struct LinkSecurity {
  bool Tls = false;             ///< every connection is TLS, refused when the engine offers none
  std::string CaFile;           ///< the CAs the engine's certificate must chain to; "" = the system's
  std::string CertFile;         ///< this node's certificate chain; "" = none
  std::string KeyFile;          ///< its private key
  std::string ServerName;       ///< the name the engine's certificate must carry; "" = each URL's host
  std::string CredentialsFile;  ///< a NATS user credentials (.creds) file; "" = none
  std::string User;             ///< "" = none
  std::string Password;
};

/// The link's security as settings name it, with every file it names checked now, so that the
/// start stops on a line naming the key rather than the link failing later: each file readable
/// and a regular file; the key, password and credentials files, which hold secrets, mode 0640 or
/// stricter (nothing for others, no writing for the group); the password is password_file's text
/// without its line ending, and not empty. Errors name the key and the path, never what a file holds.
errors::Result<LinkSecurity> ReadLinkSecurity(const Settings& settings);

}  // namespace cluster
