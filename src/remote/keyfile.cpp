#include "remote/keyfile.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "base/format.h"
#include "base/wipe.h"
#include "fileutil/atomic.h"
#include "remote/knownhosts.h"
#include "remote/sshsession.h"
#include "remote/target.h"

namespace kestovan::remote {

bool WireReader::ReadByte(uint8_t& out) {
  if (data_.size() - pos_ < 1) return false;
  out = static_cast<uint8_t>(data_[pos_++]);
  return true;
}

bool WireReader::ReadU32(uint32_t& out) {
  if (data_.size() - pos_ < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) out = (out << 8) | static_cast<uint8_t>(data_[pos_++]);
  return true;
}

bool WireReader::ReadString(std::string_view& out) {
  size_t start = pos_;
  uint32_t n = 0;
  if (!ReadU32(n) || data_.size() - pos_ < n) {
    pos_ = start;
    return false;
  }
  out = data_.substr(pos_, n);
  pos_ += n;
  return true;
}

bool WireReader::Skip(size_t n) {
  if (data_.size() - pos_ < n) return false;
  pos_ += n;
  return true;
}

void AppendU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void AppendString(std::string& out, std::string_view s) {
  AppendU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

std::string PassphraseMissingError::Message() const {
  return "ssh: this private key is passphrase protected";
}

namespace keyfile_internal {

constexpr std::string_view kOpenSSHMagic{"openssh-key-v1\0", 15};

struct ArmouredBlock {
  std::string_view Label;  // "OPENSSH PRIVATE KEY", "RSA PRIVATE KEY", ...
  std::string_view Whole;  // from "-----BEGIN" to the end of the "-----END ...-----" line
  std::vector<std::string_view> Lines;  // the lines between, trimmed
};

std::string_view trimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// The first "-----BEGIN <label>-----" block whose label ends in "PRIVATE KEY". nullopt when the
// text has none; an error when it is not closed by its END line.
base::Result<std::optional<ArmouredBlock>> findPrivateKeyBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line =
        trimLine(text.substr(pos, next - pos - (eol == std::string_view::npos ? 0 : 1)));
    if (line.starts_with(kBegin) && line.size() > kBegin.size() + kDashes.size() &&
        line.ends_with(kDashes)) {
      std::string_view label =
          line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
      if (label.ends_with("PRIVATE KEY")) {
        ArmouredBlock block;
        block.Label = label;
        std::string end = fmt::format("-----END {}-----", label);
        size_t start = pos;
        size_t p = next;
        while (p < text.size()) {
          size_t e = text.find('\n', p);
          size_t n = e == std::string_view::npos ? text.size() : e + 1;
          std::string_view l =
              trimLine(text.substr(p, n - p - (e == std::string_view::npos ? 0 : 1)));
          if (l == end) {
            block.Whole = text.substr(start, n - start);
            return std::optional<ArmouredBlock>(block);
          }
          block.Lines.push_back(l);
          p = n;
        }
        return base::Fail(base::NewError(fmt::format("ssh: {} block is not closed", label)));
      }
    }
    pos = next;
  }
  return std::optional<ArmouredBlock>();
}

base::Result<KeyFileInfo> inspectOpenSSH(const ArmouredBlock& block) {
  std::string b64;
  for (std::string_view l : block.Lines) b64 += l;
  auto raw = base::Base64Decode(b64);
  if (!raw) return base::Fail(base::Errorf("ssh: openssh private key: {}", raw.error()));
  base::WipeOnExit wipe(*raw);
  std::string_view data = *raw;
  if (!data.starts_with(kOpenSSHMagic)) {
    return base::Fail(base::NewError("ssh: openssh private key: invalid magic"));
  }
  WireReader r(data.substr(kOpenSSHMagic.size()));
  std::string_view cipher, kdf, kdf_options;
  uint32_t count = 0;
  if (!r.ReadString(cipher) || !r.ReadString(kdf) || !r.ReadString(kdf_options) ||
      !r.ReadU32(count)) {
    return base::Fail(base::NewError("ssh: openssh private key: truncated header"));
  }
  if (count != 1) {
    return base::Fail(base::NewError(
        fmt::format("ssh: openssh private key: {} keys in one file are not supported", count)));
  }
  std::string_view pub;
  if (!r.ReadString(pub)) {
    return base::Fail(base::NewError("ssh: openssh private key: truncated public key"));
  }
  WireReader pr(pub);
  std::string_view type;
  if (!pr.ReadString(type) || type.empty()) {
    return base::Fail(base::NewError("ssh: openssh private key: malformed public key"));
  }
  KeyFileInfo info;
  info.Form = KeyFileForm::kOpenSSH;
  info.Encrypted = cipher != "none";
  info.Public = PublicKey{std::string(type), std::string(pub)};
  return info;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// How many wire fields of key data follow the type (and, in a certificate, the nonce).
std::optional<int> keyFieldCount(std::string_view plain_type) {
  if (plain_type == "ssh-rsa") return 2;  // e, n
  if (plain_type == "ssh-dss") return 4;  // p, q, g, y
  if (plain_type == "ssh-ed25519") return 1;
  if (plain_type.starts_with("ecdsa-sha2-")) return 2;               // curve, point
  if (plain_type == "sk-ecdsa-sha2-nistp256@openssh.com") return 3;  // curve, point, application
  if (plain_type == "sk-ssh-ed25519@openssh.com") return 2;          // key, application
  return std::nullopt;
}

}  // namespace keyfile_internal

base::Result<KeyFileInfo> inspectPrivateKey(std::string_view text) {
  using namespace keyfile_internal;
  auto block = findPrivateKeyBlock(text);
  if (!block) return base::Fail(block.error());
  if (!*block) return KeyFileInfo{};
  const ArmouredBlock& b = **block;
  if (b.Label == "OPENSSH PRIVATE KEY") return inspectOpenSSH(b);
  KeyFileInfo info;
  info.Form = KeyFileForm::kPEM;
  if (b.Label == "ENCRYPTED PRIVATE KEY") info.Encrypted = true;
  for (std::string_view l : b.Lines) {
    if (l.empty()) break;  // the headers end at the first blank line
    if (l.starts_with("Proc-Type:") && l.find("ENCRYPTED") != std::string_view::npos) {
      info.Encrypted = true;
    }
  }
  return info;
}

namespace keyfile_internal {

base::Result<PrivateKey> parseBlock(std::string_view text, std::string_view passphrase,
                                    bool with_passphrase) {
  auto info = inspectPrivateKey(text);
  if (!info) return base::Fail(info.error());
  if (info->Form == KeyFileForm::kNone) return base::Fail(base::NewError("ssh: no key found"));
  if (info->Encrypted && !with_passphrase) {
    return base::Fail(base::MakeError<PassphraseMissingError>(info->Public));
  }
  if (base::Error err = LoadLibssh()) return base::Fail(err);
  auto block = findPrivateKeyBlock(text);
  if (!block || !*block) return base::Fail(base::NewError("ssh: no key found"));
  // The library wants the armoured block on its own, from its first byte.
  std::string own((*block)->Whole);
  base::WipeOnExit wipe(own);
  if (!own.ends_with('\n')) own += '\n';
  return ParsePrivateKey(own, passphrase);
}

}  // namespace keyfile_internal

base::Result<PrivateKey> parsePrivateKeyText(std::string_view text) {
  return keyfile_internal::parseBlock(text, "", false);
}

base::Result<PrivateKey> parsePrivateKeyWithPassphrase(std::string_view text,
                                                       std::string_view passphrase) {
  return keyfile_internal::parseBlock(text, passphrase, true);
}

base::Result<AuthorizedKey> parseAuthorizedKey(std::string_view text) {
  using namespace keyfile_internal;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line =
        trimLine(text.substr(pos, next - pos - (eol == std::string_view::npos ? 0 : 1)));
    pos = next;
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields = splitFields(line);
    if (fields.size() < 2) return base::Fail(base::NewError("ssh: no key found"));
    auto blob = base::Base64Decode(fields[1]);
    if (!blob) return base::Fail(base::Errorf("ssh: public key: {}", blob.error()));
    WireReader r(*blob);
    std::string_view type;
    if (!r.ReadString(type) || type.empty()) {
      return base::Fail(base::NewError("ssh: public key: malformed key blob"));
    }
    if (type != fields[0]) {
      return base::Fail(base::NewError(
          fmt::format("ssh: public key: type {} does not match its blob's {}", fields[0], type)));
    }
    AuthorizedKey out;
    out.Key = PublicKey{std::string(type), std::move(*blob)};
    // The comment is the rest of the line after the blob, as written.
    size_t after = static_cast<size_t>(fields[1].data() + fields[1].size() - line.data());
    out.Comment = std::string(trimLine(line.substr(after)));
    return out;
  }
  return base::Fail(base::NewError("ssh: no key found"));
}

base::Result<PublicKey> certifiedKey(const PublicKey& key) {
  using namespace keyfile_internal;
  constexpr std::string_view kSuffix = "-cert-v01@openssh.com";
  if (!IsCertificateType(key.Type)) return key;
  std::string plain = key.Type.substr(0, key.Type.size() - kSuffix.size());
  if (plain.starts_with("sk-")) plain += "@openssh.com";
  std::optional<int> fields = keyFieldCount(plain);
  if (!fields) {
    return base::Fail(
        base::NewError(fmt::format("ssh: unknown certificate key type {}", key.Type)));
  }
  WireReader r(key.Blob);
  std::string_view type, nonce;
  if (!r.ReadString(type) || type != key.Type || !r.ReadString(nonce)) {
    return base::Fail(base::NewError("ssh: malformed certificate"));
  }
  size_t start = r.Position();
  for (int i = 0; i < *fields; ++i) {
    std::string_view field;
    if (!r.ReadString(field)) return base::Fail(base::NewError("ssh: malformed certificate"));
  }
  PublicKey out;
  out.Type = plain;
  AppendString(out.Blob, plain);
  out.Blob.append(key.Blob, start, r.Position() - start);
  return out;
}

bool publicKeysEqual(const PublicKey& a, const PublicKey& b) {
  auto ca = certifiedKey(a);
  auto cb = certifiedKey(b);
  const std::string& ba = ca ? ca->Blob : a.Blob;
  const std::string& bb = cb ? cb->Blob : b.Blob;
  return !ba.empty() && ba == bb;
}

namespace keyfile_internal {

std::optional<PublicKey> candidateKey(const std::string& path) {
  auto text = fileutil::ReadRegularFile(path);
  if (!text) return std::nullopt;
  base::WipeOnExit wipe(*text);
  if (auto pub = parseAuthorizedKey(*text)) return pub->Key;
  auto info = inspectPrivateKey(*text);
  if (!info || info->Form == KeyFileForm::kNone) return std::nullopt;
  if (info->Public) return info->Public;  // the OpenSSH form holds it in the clear
  if (info->Encrypted) return std::nullopt;
  auto key = parsePrivateKeyText(*text);
  if (!key) return std::nullopt;
  PublicKey pub = key->Public();
  if (!pub.Present()) return std::nullopt;
  return pub;
}

}  // namespace keyfile_internal

std::vector<PublicKey> identityPublicKeys(const std::vector<std::string>& files) {
  std::vector<PublicKey> out;
  auto add = [&](PublicKey key) {
    for (const PublicKey& have : out) {
      if (publicKeysEqual(have, key)) return;
    }
    out.push_back(std::move(key));
  };
  for (const std::string& file : files) {
    std::string path = expandHome(file);
    std::vector<std::string> candidates;
    if (base::ToLowerASCII(path).ends_with(".pub")) {
      candidates.push_back(path);
    } else {
      candidates.push_back(path);
      candidates.push_back(path + ".pub");
    }
    for (const std::string& c : candidates) {
      if (auto key = keyfile_internal::candidateKey(c)) add(std::move(*key));
    }
  }
  return out;
}

std::vector<AgentIdentity> filterAgentSigners(const std::vector<AgentIdentity>& identities,
                                              const std::vector<std::string>& files) {
  std::vector<PublicKey> keys = identityPublicKeys(files);
  std::vector<AgentIdentity> out;
  if (keys.empty()) return out;
  for (const AgentIdentity& id : identities) {
    for (const PublicKey& k : keys) {
      if (publicKeysEqual(id.Key, k)) {
        out.push_back(id);
        break;
      }
    }
  }
  return out;
}

}  // namespace kestovan::remote
