// Identity files: private keys in the OpenSSH ("openssh-key-v1") and PEM forms, public keys in
// the authorized-keys form, and the public keys they stand for, read without a passphrase where
// the form allows it. Every parser here takes text from the user's disk: lengths are checked
// before every read, and a broken file is an error, never a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/sshsession.h"

namespace kestovan::remote {

// Reads the SSH wire encoding (RFC 4251): big-endian integers and length-prefixed strings. Every
// read fails (false) instead of running past the end.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}
  bool ReadByte(uint8_t& out);
  bool ReadU32(uint32_t& out);
  bool ReadString(std::string_view& out);
  bool Skip(size_t n);
  std::string_view Rest() const { return data_.substr(pos_); }
  size_t Position() const { return pos_; }
  bool Done() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

void AppendU32(std::string& out, uint32_t v);
void AppendString(std::string& out, std::string_view s);

// The error of an encrypted private key parsed without a passphrase. It carries the public key
// when the key file holds it in the clear (the OpenSSH form does, PEM does not).
class PassphraseMissingError final : public base::ErrorObject {
 public:
  explicit PassphraseMissingError(std::optional<PublicKey> pub) : public_(std::move(pub)) {}
  std::string Message() const override;
  const std::optional<PublicKey>& Public() const { return public_; }

 private:
  std::optional<PublicKey> public_;
};

// What a key file's text is, read without decrypting anything.
enum class KeyFileForm {
  kOpenSSH,  // "-----BEGIN OPENSSH PRIVATE KEY-----"
  kPEM,      // "-----BEGIN RSA/EC/DSA PRIVATE KEY-----", "PRIVATE KEY", "ENCRYPTED PRIVATE KEY"
  kNone,     // no private key block
};

struct KeyFileInfo {
  KeyFileForm Form = KeyFileForm::kNone;
  bool Encrypted = false;
  // The public key when the file holds it in the clear (the OpenSSH form).
  std::optional<PublicKey> Public;
};

// Looks at a private key text's armour (and, for the OpenSSH form, its unencrypted header).
// kNone for anything without a private key block; an error for a block that is broken.
base::Result<KeyFileInfo> inspectPrivateKey(std::string_view text);

// Parses a private key text without a passphrase: the key; PassphraseMissingError for an
// encrypted key; "ssh: no key found" for a text without a private key; the parser's error else.
base::Result<PrivateKey> parsePrivateKeyText(std::string_view text);
// Parses an encrypted (or plain) private key text with a passphrase.
base::Result<PrivateKey> parsePrivateKeyWithPassphrase(std::string_view text,
                                                       std::string_view passphrase);

// One public key in the authorized-keys form: "<type> <base64 blob> [comment]" (the first
// non-blank, non-comment line; options before the type are not accepted). The blob's own type
// name must agree with the line's.
struct AuthorizedKey {
  PublicKey Key;
  std::string Comment;
};
base::Result<AuthorizedKey> parseAuthorizedKey(std::string_view text);

// The key a certificate ("...-cert-v01@openssh.com") certifies, as a plain public key; any
// other key is returned as it is. Errors for a certificate blob that is broken.
base::Result<PublicKey> certifiedKey(const PublicKey& key);

// Whether two public keys are the same key, a certificate counting as the key it certifies.
bool publicKeysEqual(const PublicKey& a, const PublicKey& b);

// The public keys the identity files stand for (each once, in file order): for a file whose name
// ends in ".pub" that file, else the file and the file with ".pub" appended; each readable
// candidate gives its authorized-keys key, else its private key's public half, else the public
// key an encrypted OpenSSH key holds in the clear. Paths are home-expanded here.
std::vector<PublicKey> identityPublicKeys(const std::vector<std::string>& files);

// An identity an SSH agent lists: its public key and the agent's comment.
struct AgentIdentity {
  PublicKey Key;
  std::string Comment;
};

// The agent identities (in the agent's order) whose key equals a key of the identity files
// (IdentitiesOnly). No identity file key: none is kept.
std::vector<AgentIdentity> filterAgentSigners(const std::vector<AgentIdentity>& identities,
                                              const std::vector<std::string>& files);

}  // namespace kestovan::remote
