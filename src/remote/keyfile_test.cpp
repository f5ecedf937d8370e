#include "remote/keyfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/env.h"
#include "base/error.h"
#include "remote/keyfile_testutil.h"
#include "remote/sshsession.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote {
namespace keyfile_test {

using testkeys::MakeEd25519;
using testkeys::MakePEM;
using testkeys::PemForm;

// An encrypted OpenSSH key's header: its public key is readable, the rest is not decrypted.
std::string encryptedOpenSSH(const PublicKey& pub) {
  std::string raw("openssh-key-v1\0", 15);
  AppendString(raw, "aes256-ctr");
  AppendString(raw, "bcrypt");
  std::string kdf;
  AppendString(kdf, std::string(16, 's'));
  AppendU32(kdf, 16);
  AppendString(raw, kdf);
  AppendU32(raw, 1);
  AppendString(raw, pub.Blob);
  AppendString(raw, std::string(64, 'x'));
  return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + testkeys::wrap70(base::Base64Encode(raw)) +
         "-----END OPENSSH PRIVATE KEY-----\n";
}

TEST(KeyFile, InspectTellsFormsAndEncryption) {
  auto ed = MakeEd25519();
  struct Case {
    std::string name;
    std::string text;
    KeyFileForm form;
    bool encrypted;
    bool has_public;
  };
  std::vector<Case> cases = {
      {"openssh plain", ed.OpenSSH, KeyFileForm::kOpenSSH, false, true},
      {"openssh encrypted", encryptedOpenSSH(ed.Public), KeyFileForm::kOpenSSH, true, true},
      {"openssh after junk", "junk line\n" + ed.OpenSSH, KeyFileForm::kOpenSSH, false, true},
      {"rsa traditional", MakePEM("RSA", PemForm::kTraditional), KeyFileForm::kPEM, false, false},
      {"rsa traditional encrypted", MakePEM("RSA", PemForm::kTraditional, "pw"), KeyFileForm::kPEM,
       true, false},
      {"ec pkcs8", MakePEM("EC", PemForm::kPKCS8), KeyFileForm::kPEM, false, false},
      {"ec pkcs8 encrypted", MakePEM("EC", PemForm::kPKCS8, "pw"), KeyFileForm::kPEM, true, false},
      {"public line", ed.PubLine, KeyFileForm::kNone, false, false},
      {"empty", "", KeyFileForm::kNone, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = inspectPrivateKey(c.text);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->Form, c.form);
    EXPECT_EQ(info->Encrypted, c.encrypted);
    EXPECT_EQ(info->Public.has_value(), c.has_public);
    if (c.has_public) {
      EXPECT_EQ(info->Public->Blob, ed.Public.Blob);
    }
  }
}

TEST(KeyFile, ParsesPlainKeysAndReportsMissingPassphrase) {
  auto ed = MakeEd25519();
  auto key = parsePrivateKeyText(ed.OpenSSH);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->Public().Blob, ed.Public.Blob);

  for (std::string pem : {MakePEM("RSA", PemForm::kTraditional), MakePEM("EC", PemForm::kPKCS8)}) {
    auto k = parsePrivateKeyText(pem);
    ASSERT_TRUE(k) << k.error().Message();
    EXPECT_TRUE(k->Public().Present());
  }

  // Encrypted: the passphrase-missing error, with the public key only for the OpenSSH form.
  auto enc = parsePrivateKeyText(encryptedOpenSSH(ed.Public));
  ASSERT_FALSE(enc);
  const auto* missing = base::As<PassphraseMissingError>(enc.error());
  ASSERT_NE(missing, nullptr);
  ASSERT_TRUE(missing->Public());
  EXPECT_EQ(missing->Public()->Blob, ed.Public.Blob);

  std::string pem_enc = MakePEM("EC", PemForm::kTraditional, "right");
  auto pe = parsePrivateKeyText(pem_enc);
  ASSERT_FALSE(pe);
  missing = base::As<PassphraseMissingError>(pe.error());
  ASSERT_NE(missing, nullptr);
  EXPECT_FALSE(missing->Public());

  EXPECT_FALSE(parsePrivateKeyWithPassphrase(pem_enc, "wrong"));
  auto good = parsePrivateKeyWithPassphrase(pem_enc, "right");
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->Public().Type, "ecdsa-sha2-nistp256");

  auto none = parsePrivateKeyText("hello\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "ssh: no key found");
}

TEST(KeyFile, AuthorizedKeyLines) {
  auto ed = MakeEd25519("me@host");
  auto k = parseAuthorizedKey("\n# comment\n" + ed.PubLine);
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(k->Key.Type, "ssh-ed25519");
  EXPECT_EQ(k->Key.Blob, ed.Public.Blob);
  EXPECT_EQ(k->Comment, "me@host");

  std::string b64 = base::Base64Encode(ed.Public.Blob);
  struct Bad {
    std::string text;
    std::string error;
  };
  std::vector<Bad> bad = {
      {"", "ssh: no key found"},
      {"ssh-ed25519\n", "ssh: no key found"},
      {"ssh-rsa " + b64 + "\n",
       "ssh: public key: type ssh-rsa does not match its blob's ssh-ed25519"},
      {"ssh-ed25519 !!!!\n", "ssh: public key: illegal base64 data at input byte 0"},
      {"ssh-ed25519 AAAA\n", "ssh: public key: malformed key blob"},
  };
  for (const Bad& b : bad) {
    auto r = parseAuthorizedKey(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Message(), b.error) << b.text;
  }
}

TEST(KeyFile, CertificatesCompareAsTheirKey) {
  auto a = MakeEd25519();
  auto b = MakeEd25519();
  PublicKey cert = testkeys::MakeEd25519Cert(a.Public);
  auto plain = certifiedKey(cert);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->Type, "ssh-ed25519");
  EXPECT_EQ(plain->Blob, a.Public.Blob);
  EXPECT_TRUE(publicKeysEqual(cert, a.Public));
  EXPECT_TRUE(publicKeysEqual(a.Public, cert));
  EXPECT_FALSE(publicKeysEqual(cert, b.Public));
  EXPECT_FALSE(publicKeysEqual(a.Public, b.Public));

  PublicKey odd{"ssh-foo-cert-v01@openssh.com", cert.Blob};
  EXPECT_FALSE(certifiedKey(odd));
}

// Every prefix of a valid input, and a few flipped bytes, must fail (or parse) without reading
// out of bounds: ASan runs these.
TEST(KeyFile, BrokenInputsNeverCrash) {
  auto ed = MakeEd25519();
  PublicKey cert = testkeys::MakeEd25519Cert(ed.Public);
  for (size_t n = 0; n < cert.Blob.size(); ++n) {
    PublicKey cut{cert.Type, cert.Blob.substr(0, n)};
    auto r = certifiedKey(cut);
    if (n < 4 + cert.Type.size() + 4 + 32 + 4 + 32) {
      EXPECT_FALSE(r) << n;
    }
  }
  // Truncated base64 bodies of the OpenSSH form.
  std::string enc = encryptedOpenSSH(ed.Public);
  std::string body = enc.substr(36, enc.find("-----END") - 36);
  std::string flat;
  for (char c : body) {
    if (c != '\n') flat += c;
  }
  auto raw = base::Base64Decode(flat);
  ASSERT_TRUE(raw);
  for (size_t n = 0; n < raw->size(); n += 3) {
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n" +
                       base::Base64Encode(raw->substr(0, n)) +
                       "\n-----END OPENSSH PRIVATE KEY-----\n";
    auto info = inspectPrivateKey(text);
    if (n < 15 + 4 + 10 + 4 + 6 + 4 + 24 + 4 + 4 + ed.Public.Blob.size()) {
      EXPECT_FALSE(info) << n;
    }
  }
  std::vector<std::string> texts = {
      "-----BEGIN OPENSSH PRIVATE KEY-----\n",
      "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n",
      "-----BEGIN OPENSSH PRIVATE KEY-----\n%%%%\n-----END OPENSSH PRIVATE KEY-----\n",
      "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
      "-----BEGIN PRIVATE KEY-----",
      "-----BEGIN  PRIVATE KEY-----\n-----END  PRIVATE KEY-----",
      std::string("\0\0\0\0", 4),
  };
  for (const std::string& t : texts) {
    (void)inspectPrivateKey(t);
    (void)parsePrivateKeyText(t);
    (void)parseAuthorizedKey(t);
  }
  EXPECT_FALSE(parsePrivateKeyText(texts[0]));
  EXPECT_FALSE(parsePrivateKeyText(texts[3]));
}

TEST(KeyFile, IdentityPublicKeysAndAgentFilter) {
  testsupport::TempDir dir;
  auto a = MakeEd25519("a");
  auto b = MakeEd25519("b");
  auto c = MakeEd25519("c");
  auto d = MakeEd25519("d");
  // a: private key and its .pub; b: only the .pub named directly; c: an encrypted key without a
  // .pub; d: not among the files. e: an encrypted PEM key without .pub gives nothing.
  testkeys::WriteFile(dir / "a", a.OpenSSH);
  testkeys::WriteFile(dir / "a.pub", a.PubLine);
  testkeys::WriteFile(dir / "b.PUB", b.PubLine);
  testkeys::WriteFile(dir / "c", encryptedOpenSSH(c.Public));
  testkeys::WriteFile(dir / "e", MakePEM("EC", PemForm::kTraditional, "pw"));
  testkeys::WriteFile(dir / "junk", "not a key\n");
  std::vector<std::string> files = {dir / "a",    dir / "b.PUB",   dir / "c", dir / "e",
                                    dir / "junk", dir / "missing", dir.path()};
  std::vector<PublicKey> keys = identityPublicKeys(files);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].Blob, a.Public.Blob);
  EXPECT_EQ(keys[1].Blob, b.Public.Blob);
  EXPECT_EQ(keys[2].Blob, c.Public.Blob);

  // The agent's order is kept; a certificate of a listed key counts as that key.
  std::vector<AgentIdentity> agent = {
      {d.Public, "d"},
      {c.Public, "c"},
      {testkeys::MakeEd25519Cert(a.Public), "a-cert"},
      {b.Public, "b"},
  };
  auto kept = filterAgentSigners(agent, files);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].Comment, "c");
  EXPECT_EQ(kept[1].Comment, "a-cert");
  EXPECT_EQ(kept[2].Comment, "b");

  // No readable public key at all: nothing is kept.
  EXPECT_TRUE(filterAgentSigners(agent, {dir / "missing", dir / "junk"}).empty());

  // "~" is expanded.
  base::env::ScopedOverride env({{"HOME", dir.path()}});
  auto home = identityPublicKeys({"~/b.PUB"});
  ASSERT_EQ(home.size(), 1u);
  EXPECT_EQ(home[0].Blob, b.Public.Blob);
}

}  // namespace keyfile_test
}  // namespace kestovan::remote
