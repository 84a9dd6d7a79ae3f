/*
 * Copies the link's security settings into a LinkSecurity and checks the files they name before
 * anything connects. ReadLinkSecurity runs checkFile over each configured path and stops at the
 * first error; only the password file is also read, the others are left as paths. On failure the
 * result carries an empty LinkSecurity, so a password read so far does not leave with the error.
 */
#include "modules/cluster/linkSecurity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "modules/logger/systemError.h"

namespace cluster {
namespace {

/// Whether a file holds a secret, which others must not read.
enum class Holds { Public, Secret };

// The mask drops the file type bits: a regular file's 0100644 is shown as "0644".
std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

errors::Error fileError(const char* key, const std::string& path, const std::string& why) {
  return errors::Error("cluster." + std::string(key) + ": " + path + ": " + why);
}

/// Checks the file key names; with `text`, reads it too.
errors::Error checkFile(const char* key, const std::string& path, Holds holds, std::string* text = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError(key, path, "cannot be read: " + logger::SystemErrorText(errno));
  struct stat st {};
  errors::Error err;
  // Checks the open descriptor rather than the path, so the file examined is the one read below
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    err = fileError(key, path, "cannot be read: " + logger::SystemErrorText(errno));
  } else if (!S_ISREG(st.st_mode)) {
    err = fileError(key, path, "is not a regular file");
  } else if (holds == Holds::Secret && (st.st_mode & 037) != 0) {
    // Like config.yaml: the owner and the group (the service's) may read it; nobody else may.
    err = fileError(key, path,
                    "is mode " + modeText(st.st_mode) + ", but it holds a secret: it must be mode 0640 or stricter");
  }
  if (!err && text != nullptr) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        // A signal interrupted the read before it got any bytes, so it is tried again.
        if (errno == EINTR) continue;
        err = fileError(key, path, "cannot be read: " + logger::SystemErrorText(errno));
        break;
      }
      text->append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

errors::Result<LinkSecurity> ReadLinkSecurity(const Settings& s) {
  LinkSecurity out;
  out.Tls = s.Tls();
  out.CaFile = s.TlsCaFile;
  out.CertFile = s.TlsCertFile;
  out.KeyFile = s.TlsKeyFile;
  out.ServerName = s.TlsServerName;
  out.CredentialsFile = s.CredentialsFile;
  out.User = s.User;
  const struct {
    const char* key;
    const std::string& path;
    Holds holds;
  } files[] = {
      {"tls_ca_file", s.TlsCaFile, Holds::Public},
      {"tls_cert_file", s.TlsCertFile, Holds::Public},
      {"tls_key_file", s.TlsKeyFile, Holds::Secret},
      {"credentials_file", s.CredentialsFile, Holds::Secret},
  };
  for (const auto& f : files)
    if (!f.path.empty())
      if (auto err = checkFile(f.key, f.path, f.holds)) return {LinkSecurity(), err};
  if (!s.PasswordFile.empty()) {
    if (auto err = checkFile("password_file", s.PasswordFile, Holds::Secret, &out.Password))
      return {LinkSecurity(), err};
    // Strips every trailing line ending, so "pw\r\n" becomes "pw", but keeps spaces. A file of
    // line endings alone ends up empty and is refused next.
    while (!out.Password.empty() && (out.Password.back() == '\n' || out.Password.back() == '\r'))
      out.Password.pop_back();
    if (out.Password.empty()) return {LinkSecurity(), fileError("password_file", s.PasswordFile, "holds no password")};
  }
  return {std::move(out), errors::Error()};
}

}  // namespace cluster
