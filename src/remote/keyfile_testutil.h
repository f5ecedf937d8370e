// Keys for the authentication tests, made in-process with OpenSSL: ed25519 keys written in the
// OpenSSH form (unencrypted) and RSA/EC keys in the PEM forms, plain and encrypted.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "remote/keyfile.h"
#include "remote/sshsession.h"

namespace kestovan::remote::testkeys {

struct Ed25519 {
  std::string OpenSSH;  // "-----BEGIN OPENSSH PRIVATE KEY-----" text
  PublicKey Public;
  std::string PubLine;  // "ssh-ed25519 AAAA... comment\n"
};

inline std::string wrap70(std::string_view b64) {
  std::string out;
  for (size_t i = 0; i < b64.size(); i += 70) {
    out += b64.substr(i, 70);
    out += '\n';
  }
  return out;
}

inline Ed25519 MakeEd25519(std::string_view comment = "test") {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (pkey == nullptr) throw std::runtime_error("ed25519 keygen");
  unsigned char pk[32], seed[32];
  size_t pk_len = sizeof pk, seed_len = sizeof seed;
  EVP_PKEY_get_raw_public_key(pkey, pk, &pk_len);
  EVP_PKEY_get_raw_private_key(pkey, seed, &seed_len);
  EVP_PKEY_free(pkey);
  std::string pk_s(reinterpret_cast<char*>(pk), 32);
  std::string seed_s(reinterpret_cast<char*>(seed), 32);

  Ed25519 key;
  AppendString(key.Public.Blob, "ssh-ed25519");
  AppendString(key.Public.Blob, pk_s);
  key.Public.Type = "ssh-ed25519";
  key.PubLine =
      "ssh-ed25519 " + base::Base64Encode(key.Public.Blob) + " " + std::string(comment) + "\n";

  std::string priv;
  AppendU32(priv, 0x01020304);
  AppendU32(priv, 0x01020304);
  AppendString(priv, "ssh-ed25519");
  AppendString(priv, pk_s);
  AppendString(priv, seed_s + pk_s);
  AppendString(priv, comment);
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv += pad;

  std::string raw("openssh-key-v1\0", 15);
  AppendString(raw, "none");
  AppendString(raw, "none");
  AppendString(raw, "");
  AppendU32(raw, 1);
  AppendString(raw, key.Public.Blob);
  AppendString(raw, priv);
  key.OpenSSH = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + wrap70(base::Base64Encode(raw)) +
                "-----END OPENSSH PRIVATE KEY-----\n";
  return key;
}

enum class PemForm { kTraditional, kPKCS8 };

// An RSA ("RSA") or P-256 ("EC") key in a PEM form; encrypted with AES-256-CBC when a
// passphrase is given.
inline std::string MakePEM(std::string_view algorithm, PemForm form,
                           const std::string& passphrase = "") {
  EVP_PKEY* pkey = algorithm == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (pkey == nullptr) throw std::runtime_error("keygen");
  BIO* bio = BIO_new(BIO_s_mem());
  const EVP_CIPHER* cipher = passphrase.empty() ? nullptr : EVP_aes_256_cbc();
  auto* pass = passphrase.empty()
                   ? nullptr
                   : reinterpret_cast<unsigned char*>(const_cast<char*>(passphrase.data()));
  int len = static_cast<int>(passphrase.size());
  int ok =
      form == PemForm::kPKCS8
          ? PEM_write_bio_PrivateKey(bio, pkey, cipher, pass, len, nullptr, nullptr)
          : PEM_write_bio_PrivateKey_traditional(bio, pkey, cipher, pass, len, nullptr, nullptr);
  EVP_PKEY_free(pkey);
  if (ok != 1) {
    BIO_free(bio);
    throw std::runtime_error("pem write");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

inline void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("write " + path);
}

// A certificate blob for a plain ed25519 key: the certified key's fields after the nonce, then
// the fields a certificate carries after them (not checked by the parser).
inline PublicKey MakeEd25519Cert(const PublicKey& plain) {
  WireReader r(plain.Blob);
  std::string_view type, pk;
  r.ReadString(type);
  r.ReadString(pk);
  PublicKey cert;
  cert.Type = "ssh-ed25519-cert-v01@openssh.com";
  AppendString(cert.Blob, cert.Type);
  AppendString(cert.Blob, std::string(32, 'n'));  // nonce
  AppendString(cert.Blob, pk);
  cert.Blob.append(8, '\0');  // serial
  AppendU32(cert.Blob, 1);    // user certificate
  AppendString(cert.Blob, "id");
  AppendString(cert.Blob, "");
  cert.Blob.append(16, '\0');
  AppendString(cert.Blob, "");
  AppendString(cert.Blob, "");
  AppendString(cert.Blob, "");
  AppendString(cert.Blob, "ca-key");
  AppendString(cert.Blob, "signature");
  return cert;
}

}  // namespace kestovan::remote::testkeys
