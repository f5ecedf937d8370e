// Minisign signatures made by the minisign program itself, checked by our verifier: both
// signature forms hold, and every part that is changed or swapped is refused.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "releaseasset/release_testing.h"
#include "releaseasset/releaseasset_testing.h"

namespace kestovan::releaseasset {
namespace {

using testing::Sign;

const std::string kList = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef  x\n";

// Line i of a signature file replaced by line.
std::string withLine(const std::string& sig, size_t i, const std::string& line) {
  std::vector<std::string> lines;
  std::istringstream in(sig);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  lines.at(i) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The signature line of a signature file with one bit of its signature bytes flipped.
std::string flippedSignature(const std::string& sig) {
  std::istringstream in(sig);
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  std::string raw = base::Base64Decode(line).value();
  raw.back() ^= 1;
  return withLine(sig, 1, base::Base64Encode(raw));
}

TEST(Minisign, VerifiesWhatMinisignSigned) {
  const std::string hashed = Sign(kList, testkeys::kReleaseSecretKeyFile);
  const std::string legacy = Sign(kList, testkeys::kReleaseSecretKeyFile, /*legacy=*/true);
  const std::string stranger = Sign(kList, testkeys::kWrongSecretKeyFile);
  ASSERT_FALSE(hashed.empty() || legacy.empty() || stranger.empty());
  ASSERT_NE(hashed, legacy);

  struct Case {
    const char* name;
    std::string key;
    std::string sig;
    std::string message;
    std::string error;  // "" = valid; else the start of the reason
  };
  const std::string key = testkeys::kReleasePublicKey;
  std::string crlf = hashed;
  for (size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) {
    crlf.replace(at, 1, "\r\n");
  }
  for (const Case& c : {
           Case{"prehashed", key, hashed, kList, ""},
           Case{"legacy", key, legacy, kList, ""},
           Case{"CRLF line ends", key, crlf, kList, ""},
           Case{"another key", key, stranger, kList, "signed with key "},
           Case{"the stranger's own key", testkeys::kWrongPublicKey, stranger, kList, ""},
           Case{"changed list", key, hashed, kList + "\n", "the signature does not match"},
           Case{"changed list, legacy", key, legacy, "1" + kList, "the signature does not match"},
           Case{"changed signature", key, flippedSignature(hashed), kList,
                "the signature does not match"},
           Case{"changed trusted comment", key,
                withLine(hashed, 2, "trusted comment: timestamp:0\tfile:other"), kList,
                "the trusted comment's signature does not match"},
           Case{"no trusted comment line", key, withLine(hashed, 2, "comment: x"), kList,
                "malformed signature file"},
           Case{"cut short", key, hashed.substr(0, hashed.find("trusted comment:")), kList,
                "malformed signature file"},
           Case{"not base64", key, withLine(hashed, 1, "RU!!"), kList, "malformed signature file"},
           Case{"unknown algorithm", key,
                withLine(hashed, 1, base::Base64Encode("Xx" + std::string(72, 'k'))), kList,
                "unsupported signature algorithm"},
           Case{"malformed key", "RWQ=", hashed, kList, "the release key is malformed"},
       }) {
    base::Error err = verifyMinisign(c.key, c.sig, c.message);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_TRUE(err.Message().starts_with(c.error)) << c.name << ": " << err.Message();
    }
  }
}

TEST(Minisign, NamesBothKeysAsMinisignShowsThem) {
  const std::string stranger = Sign(kList, testkeys::kWrongSecretKeyFile);
  ASSERT_FALSE(stranger.empty());
  // minisign's own public key files name the key in their comment line.
  auto keyID = [](const char* secret_key_file) {
    std::string pub = std::string(secret_key_file);
    pub.replace(pub.size() - 4, 4, ".pub");
    std::string comment = testing::ReadFile(pub);
    comment = comment.substr(0, comment.find('\n'));
    return comment.substr(comment.rfind(' ') + 1);
  };
  EXPECT_EQ(verifyMinisign(testkeys::kReleasePublicKey, stranger, kList).Message(),
            "signed with key " + keyID(testkeys::kWrongSecretKeyFile) +
                ", not with the release key " + keyID(testkeys::kReleaseSecretKeyFile));
}

}  // namespace
}  // namespace kestovan::releaseasset
