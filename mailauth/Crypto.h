// The cryptography of DKIM, all of it OpenSSL's (EVP): RSA keys of 2048
// bits and Ed25519 keys, made, stored as PEM and published as the "p=" of a
// key record; SHA-256; signatures over a SHA-256 digest, RSASSA-PKCS1-v1_5
// for rsa-sha256 and PureEd25519 over the digest for ed25519-sha256
// (RFC 8463 3: the signed data is the SHA-256 hash).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_pkey_st;
struct evp_md_ctx_st;

namespace mailauth {

enum class KeyType : uint8_t { kRsa, kEd25519 };

inline constexpr int kRsaSigningBits = 2048;
// RFC 8301 3.2: smaller RSA keys are never taken as valid.
inline constexpr int kRsaMinimumBits = 1024;

using Sha256Digest = std::array<uint8_t, 32>;

struct KeyFree {
  void operator()(evp_pkey_st* key) const;
};
struct DigestFree {
  void operator()(evp_md_ctx_st* context) const;
};

class Sha256Stream {
 public:
  Sha256Stream();
  void Update(std::string_view bytes);
  Sha256Digest Final();

 private:
  std::unique_ptr<evp_md_ctx_st, DigestFree> context_;
};

Sha256Digest Sha256(std::string_view bytes);
std::string_view DigestBytes(const Sha256Digest& digest);

class PrivateKey {
 public:
  static std::optional<PrivateKey> Generate(KeyType type);
  // PKCS#8 or traditional PEM; nullopt for anything else or another kind of key.
  static std::optional<PrivateKey> FromPem(std::string_view pem);
  // Ed25519 from its 32-byte seed (RFC 8032 test keys).
  static std::optional<PrivateKey> FromEd25519Seed(std::string_view seed);

  KeyType Type() const { return type_; }
  int Bits() const;
  std::string Pem() const;  // PKCS#8
  // The public key as a key record's "p=" carries it (RFC 6376 3.6.1,
  // RFC 8463 4.2): base64 of the SubjectPublicKeyInfo for RSA, of the bare
  // 32 bytes for Ed25519.
  std::string PublicKeyText() const;
  // The signature of the digest; "" when signing failed. Both kinds of
  // signature are deterministic, so the last one is given again for the
  // same digest: a message queued for several recipients costs one.
  std::string Sign(const Sha256Digest& digest) const;

 private:
  struct Memo;
  PrivateKey(evp_pkey_st* key, KeyType type);
  std::unique_ptr<evp_pkey_st, KeyFree> key_;
  KeyType type_;
  std::shared_ptr<Memo> memo_;
};

class PublicKey {
 public:
  // The decoded "p=" of a key record. RSA: a SubjectPublicKeyInfo, or a bare
  // RSAPublicKey as some publish it; Ed25519: 32 bytes.
  static std::optional<PublicKey> FromRecordBytes(KeyType type, std::string_view bytes);
  // The same, kept for the next message signed with that key: reading a
  // key costs more than checking a signature with it. Safe from any thread.
  static std::shared_ptr<const PublicKey> Cached(KeyType type, std::string_view bytes);
  KeyType Type() const { return type_; }
  int Bits() const;
  bool Verify(const Sha256Digest& digest, std::string_view signature) const;

 private:
  PublicKey(evp_pkey_st* key, KeyType type) : key_(key), type_(type) {}
  std::unique_ptr<evp_pkey_st, KeyFree> key_;
  KeyType type_;
};

}  // namespace mailauth
