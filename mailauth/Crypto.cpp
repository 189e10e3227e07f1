/*
 * Wraps OpenSSL's EVP functions for DKIM: a SHA-256 stream, private keys that sign a digest and
 * public keys that verify one. OpenSSL objects are owned by unique_ptrs with the Free functors
 * declared in the header, so the early returns still release them. Signing and verifying branch on
 * KeyType: RSA uses an EVP_PKEY_CTX over the digest with PKCS#1 v1.5 padding and SHA-256, and
 * Ed25519 a one-shot EVP_DigestSign over the 32 digest bytes. Public keys read from record bytes
 * are kept in a map shared by the whole process under a mutex. Each PrivateKey keeps its last
 * signature so that the same digest is not signed twice.
 */
#include "mailauth/Crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

#include "core/TextUtil.h"

namespace mailauth {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

using Bio = std::unique_ptr<BIO, BioFree>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, ContextFree>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestFree>;

std::optional<KeyType> TypeOf(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return KeyType::kRsa;
    case EVP_PKEY_ED25519:
      return KeyType::kEd25519;
  }
  return std::nullopt;
}

// SHA-256 fetched once: an implicit fetch on every use costs a lookup and
// a lock in the library.
const EVP_MD* Sha256Method() {
  // A function-local static is set up once even when several threads call here first; the method
  // is never freed.
  static EVP_MD* method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

// Public keys read from records, by type and bytes; emptied when full.
constexpr size_t kCachedKeys = 256;
// Guards cachedKeys. The map key pairs the KeyType, as an int, with the record bytes, so the same
// bytes under another type are a separate entry.
std::mutex cacheMutex;
std::map<std::pair<int, std::string>, std::shared_ptr<const PublicKey>> cachedKeys;

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// RSA signs the digest itself (PKCS#1 v1.5 with the SHA-256 identifier);
// Ed25519 signs the digest's 32 bytes as its message.
std::string SignDigest(EVP_PKEY* key, KeyType type, const Sha256Digest& digest) {
  size_t length = 0;
  std::string signature;
  if (type == KeyType::kRsa) {
    // EVP_PKEY_sign takes the digest as an already computed hash; naming SHA-256 as the signature
    // digest puts its identifier into the padding.
    KeyContext context(EVP_PKEY_CTX_new(key, nullptr));
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), Sha256Method()) != 1 ||
        EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()) != 1)
      return {};
    // The first sign call, with a null buffer, only reports the largest length. The second fills
    // the buffer and sets the real length, which the final resize trims to.
    signature.resize(length);
    if (EVP_PKEY_sign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, digest.data(),
                      digest.size()) != 1)
      return {};
  } else {
    DigestContext context(EVP_MD_CTX_new());
    // Ed25519 has no digest step of its own, so no digest type is given and the 32 digest bytes
    // are the message.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, digest.data(), digest.size()) != 1)
      return {};
    signature.resize(length);
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, digest.data(),
                       digest.size()) != 1)
      return {};
  }
  signature.resize(length);
  return signature;
}

bool VerifyDigest(EVP_PKEY* key, KeyType type, const Sha256Digest& digest, std::string_view signature) {
  if (type == KeyType::kRsa) {
    KeyContext context(EVP_PKEY_CTX_new(key, nullptr));
    // A failure at any step gives false, the same as a signature that does not match.
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(context.get(), Sha256Method()) == 1 &&
           EVP_PKEY_verify(context.get(), Bytes(signature), signature.size(), digest.data(), digest.size()) == 1;
  }
  DigestContext context(EVP_MD_CTX_new());
  return context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(context.get(), Bytes(signature), signature.size(), digest.data(), digest.size()) == 1;
}

}  // namespace

void KeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }
void DigestFree::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  // When setup fails the context is dropped; Update then does nothing and Final returns a digest
  // of all zeros.
  if (context_ && EVP_DigestInit_ex(context_.get(), Sha256Method(), nullptr) != 1) context_.reset();
}

void Sha256Stream::Update(std::string_view bytes) {
  if (context_ && !bytes.empty()) EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

Sha256Digest Sha256Stream::Final() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (context_) EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
  // After Final, the stream has no context: further Update calls are ignored, and a second Final
  // gives zeros.
  context_.reset();
  return digest;
}

Sha256Digest Sha256(std::string_view bytes) {
  Sha256Stream stream;
  stream.Update(bytes);
  return stream.Final();
}

std::string_view DigestBytes(const Sha256Digest& digest) {
  // The view points into digest and is valid only while digest lives.
  return std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// ------------------------------------------------------------ private keys

struct PrivateKey::Memo {
  std::mutex mutex;
  Sha256Digest digest{};
  std::string signature;
};

PrivateKey::PrivateKey(evp_pkey_st* key, KeyType type) : key_(key), type_(type), memo_(std::make_shared<Memo>()) {}

std::optional<PrivateKey> PrivateKey::Generate(KeyType type) {
  EVP_PKEY* key = type == KeyType::kRsa ? EVP_RSA_gen(kRsaSigningBits)
                                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return std::nullopt;
  return PrivateKey(key, type);
}

std::optional<PrivateKey> PrivateKey::FromPem(std::string_view pem) {
  // The BIO reads the pem text in place, without a copy; the text outlives it here.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) return std::nullopt;
  // A key of any type other than RSA or Ed25519 is freed here, since no wrapper owns it yet.
  std::optional<KeyType> type = TypeOf(key);
  if (!type) {
    EVP_PKEY_free(key);
    return std::nullopt;
  }
  return PrivateKey(key, *type);
}

std::optional<PrivateKey> PrivateKey::FromEd25519Seed(std::string_view seed) {
  if (seed.size() != 32) return std::nullopt;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size());
  if (!key) return std::nullopt;
  return PrivateKey(key, KeyType::kEd25519);
}

int PrivateKey::Bits() const { return EVP_PKEY_get_bits(key_.get()); }

std::string PrivateKey::Pem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  // The data belongs to the BIO, so it is copied into the string before the BIO is freed.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::string PrivateKey::PublicKeyText() const {
  std::string bytes;
  if (type_ == KeyType::kRsa) {
    unsigned char* der = nullptr;
    // With *der null, i2d_PUBKEY allocates the buffer; it is copied and then freed with
    // OPENSSL_free.
    int length = i2d_PUBKEY(key_.get(), &der);
    if (length <= 0) return {};
    bytes.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
  } else {
    // An Ed25519 public key is 32 bytes; length comes back as the number of bytes written.
    size_t length = 32;
    bytes.resize(length);
    if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(bytes.data()), &length) != 1)
      return {};
    bytes.resize(length);
  }
  return core::EncodeBase64(bytes);
}

std::string PrivateKey::Sign(const Sha256Digest& digest) const {
  // The lock makes the check and the update of the memo one step across threads. A failed signing
  // leaves the signature empty, so the next call tries again.
  std::lock_guard lock(memo_->mutex);
  if (memo_->signature.empty() || memo_->digest != digest) {
    memo_->signature = SignDigest(key_.get(), type_, digest);
    memo_->digest = digest;
  }
  return memo_->signature;
}

// ------------------------------------------------------------ public keys

std::optional<PublicKey> PublicKey::FromRecordBytes(KeyType type, std::string_view bytes) {
  EVP_PKEY* key = nullptr;
  if (type == KeyType::kRsa) {
    const unsigned char* p = Bytes(bytes);
    // d2i_PUBKEY moves p forward, so p is reset before the bare-RSAPublicKey attempt.
    key = d2i_PUBKEY(nullptr, &p, static_cast<long>(bytes.size()));
    if (!key) {
      p = Bytes(bytes);
      key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(bytes.size()));
    }
    // A SubjectPublicKeyInfo for another algorithm parses but is refused when RSA is asked for.
    if (key && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
      EVP_PKEY_free(key);
      key = nullptr;
    }
  } else if (bytes.size() == 32) {
    key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(bytes), bytes.size());
  }
  if (!key) return std::nullopt;
  return PublicKey(key, type);
}

std::shared_ptr<const PublicKey> PublicKey::Cached(KeyType type, std::string_view bytes) {
  std::pair<int, std::string> key(static_cast<int>(type), std::string(bytes));
  {
    std::lock_guard lock(cacheMutex);
    // The lock is let go while the key is read, so two threads may read the same bytes. emplace
    // then keeps the first entry, and the second caller returns its own copy.
    if (auto found = cachedKeys.find(key); found != cachedKeys.end()) return found->second;
  }
  std::optional<PublicKey> read = FromRecordBytes(type, bytes);
  if (!read) return nullptr;
  auto shared = std::make_shared<const PublicKey>(std::move(*read));
  std::lock_guard lock(cacheMutex);
  // A full cache is emptied all at once; shared_ptrs already handed out keep their keys alive.
  if (cachedKeys.size() >= kCachedKeys) cachedKeys.clear();
  cachedKeys.emplace(std::move(key), shared);
  return shared;
}

int PublicKey::Bits() const { return EVP_PKEY_get_bits(key_.get()); }

bool PublicKey::Verify(const Sha256Digest& digest, std::string_view signature) const {
  return VerifyDigest(key_.get(), type_, digest, signature);
}

}  // namespace mailauth
