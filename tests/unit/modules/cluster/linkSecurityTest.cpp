/*
 * Checks how the cluster settings become the LinkSecurity used to connect: file paths are checked
 * and handed on, the password is read from its file, and the first thing wrong comes back as an
 * error naming the settings key. The fixture makes real files with real modes in a temporary
 * directory, because the permission rules depend on them. Most failing cases start from settings
 * that pass and then change one thing.
 */
#include "modules/cluster/linkSecurity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using cluster::ReadLinkSecurity;
using cluster::Settings;

/// A directory of files for one test, removed after it.
class LinkSecurityTest : public testing::Test {
 public:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string of its own;
    // dir is taken from it only after the call succeeded.
    std::string pattern = (fs::temp_directory_path() / "linkSecurityTest.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Creates the file or replaces its text, and returns the full path to put into the settings. The
  // mode is set by chmod because the umask could take bits away from a mode given at creation.
  std::string file(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = (dir / name).string();
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the mode changes.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Settings that pass unchanged. The certificates are readable by everyone, while the key and the
  // password file stay within 0640. The "ca" and "cert" texts are enough, as reading the settings
  // does not parse the certificates.
  Settings tlsSettings() {
    Settings s;
    s.NatsUrls = "tls://127.0.0.1:4222";
    s.TlsCaFile = file("ca.pem", "ca", 0644);
    s.TlsCertFile = file("node.pem", "cert", 0644);
    s.TlsKeyFile = file("node.key", "key", 0600);
    s.User = "relay";
    s.PasswordFile = file("password", "s3cr3t\n", 0640);
    return s;
  }

  // Public because the lambdas in the case table reach it through a LinkSecurityTest reference,
  // which the class derived by TEST_F could not do with a protected member.
  fs::path dir;
};

TEST_F(LinkSecurityTest, ReadsWhatTheKeysNameAndThePasswordWithoutItsLineEnding) {
  Settings s = tlsSettings();
  s.TlsServerName = "nats.internal";
  const auto [security, err] = ReadLinkSecurity(s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(security.Tls);
  EXPECT_EQ(security.CaFile, s.TlsCaFile);
  EXPECT_EQ(security.CertFile, s.TlsCertFile);
  EXPECT_EQ(security.KeyFile, s.TlsKeyFile);
  EXPECT_EQ(security.ServerName, "nats.internal");
  EXPECT_EQ(security.User, "relay");
  EXPECT_EQ(security.Password, "s3cr3t");

  const struct {
    const char* text;
    const char* password;
  } passwords[] = {{"pw", "pw"}, {"pw\r\n", "pw"}, {" two words \n\n", " two words "}, {"a\nb\n", "a\nb"}};
  // Only line endings at the very end are removed: " two words \n\n" loses both newlines but keeps
  // its spaces, and the newline inside "a\nb\n" stays.
  for (const auto& p : passwords) {
    SCOPED_TRACE(testing::PrintToString(std::string(p.text)));
    s.PasswordFile = file("password", p.text, 0600);
    EXPECT_EQ(ReadLinkSecurity(s).first.Password, p.password);
  }
}

TEST_F(LinkSecurityTest, NoKeysNoTls) {
  Settings s;
  s.NatsUrls = "nats://127.0.0.1:4222";
  const auto [security, err] = ReadLinkSecurity(s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(security.Tls);
  EXPECT_TRUE(security.User.empty() && security.Password.empty() && security.CredentialsFile.empty());
}

// Like config.yaml, a file that holds a secret may be read by its owner and group only; a
// certificate is public.
TEST_F(LinkSecurityTest, EachFileProblemStopsTheStartNamingItsKeyAndPath) {
  const struct {
    const char* label;
    // A plain function pointer, so the lambdas cannot capture anything; the fixture and the
    // settings are handed to them instead.
    void (*change)(LinkSecurityTest&, Settings&);
    const char* named;  ///< "" when the settings pass
  } cases[] = {
      {"a missing CA file", [](LinkSecurityTest&, Settings& s) { s.TlsCaFile = "/nonexistent/ca.pem"; },
       "cluster.tls_ca_file: /nonexistent/ca.pem: cannot be read: no such file or directory"},
      {"a directory as the certificate", [](LinkSecurityTest& t, Settings& s) { s.TlsCertFile = t.dir.string(); },
       "cluster.tls_cert_file: "},
      {"a key others may read", [](LinkSecurityTest&, Settings& s) { ::chmod(s.TlsKeyFile.c_str(), 0644); },
       "cluster.tls_key_file: "},
      {"a key the group may write", [](LinkSecurityTest&, Settings& s) { ::chmod(s.TlsKeyFile.c_str(), 0660); },
       "is mode 0660, but it holds a secret: it must be mode 0640 or stricter"},
      {"a key of mode 0640", [](LinkSecurityTest&, Settings& s) { ::chmod(s.TlsKeyFile.c_str(), 0640); }, ""},
      {"a password file others may read",
       [](LinkSecurityTest&, Settings& s) { ::chmod(s.PasswordFile.c_str(), 0604); },
       "cluster.password_file: "},
      {"an empty password", [](LinkSecurityTest& t, Settings& s) { s.PasswordFile = t.file("empty", "\n", 0600); },
       "holds no password"},
      {"a missing password file", [](LinkSecurityTest&, Settings& s) { s.PasswordFile = "/nonexistent/password"; },
       "cluster.password_file: /nonexistent/password: cannot be read"},
      {"a credentials file others may read",
       [](LinkSecurityTest& t, Settings& s) {
         // Clears the password login that tlsSettings filled in, which leaves the credentials file
         // as the only login.
         s.User = s.PasswordFile = "";
         s.CredentialsFile = t.file("relay.creds", "creds", 0644);
       },
       "cluster.credentials_file: "},
      {"a missing credentials file",
       [](LinkSecurityTest&, Settings& s) {
         s.User = s.PasswordFile = "";
         s.CredentialsFile = "/nonexistent/relay.creds";
       },
       "cluster.credentials_file: /nonexistent/relay.creds: cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Building the settings again also rewrites the files and their modes, which undoes the chmod
    // of the case before.
    Settings s = tlsSettings();
    c.change(*this, s);
    const auto [security, err] = ReadLinkSecurity(s);
    if (*c.named == '\0') {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_TRUE(err);
    // The error must begin with the settings key. Cases whose expected text is from the middle,
    // such as "holds no password", have their key checked only here.
    EXPECT_EQ(err.Text().rfind("cluster.", 0), 0u) << err.Text();
    EXPECT_NE(err.Text().find(c.named), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("s3cr3t"), std::string::npos) << "the password in the error: " << err.Text();
    // No password is handed out along with an error, even when its own file was fine, as in the
    // case of the missing CA file.
    EXPECT_TRUE(security.Password.empty());
  }
}

}  // namespace
