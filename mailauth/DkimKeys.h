// The DKIM signing keys of the hosted domains, in a directory beside the
// mailbox store, readable by its owner only:
//   DKIM/DOMAIN/SELECTOR.pem   a private key (PKCS#8 PEM), mode 0600
//   DKIM/DOMAIN/active         the selectors mail is signed with, one a line
//   DKIM/DOMAIN/off            present: the domain's mail is not signed
// Each domain has an RSA key of 2048 bits and an Ed25519 key. A rotation
// makes a new pair and makes it the active one; the old files stay, so the
// records already published go on verifying mail still under way.
//
// The server reads the keys when it signs (the files are small, and a
// rotation by kestctl then takes effect at once); parsed keys are kept as
// long as the active file stays the same. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mailauth/Crypto.h"
#include "mailauth/Dkim.h"

namespace mailauth {

inline constexpr char kDkimDirectoryName[] = "DKIM";

// The key directory for a store directory: its sibling named DKIM.
std::string DkimKeyDirectory(const std::string& storeDirectory);

// A domain name that may name a key directory: a lower-case DNS name of
// letters, digits, "-", "_" and ".".
bool UsableDomainName(std::string_view domain);

struct PublishedKey {
  std::string selector;
  KeyType type = KeyType::kRsa;
  std::string publicKey;  // the "p=" value
};

// The key record's text for a key: "v=DKIM1; k=...; p=...".
std::string KeyRecordText(const PublishedKey& key);

class DkimKeyStore {
 public:
  explicit DkimKeyStore(std::string directory);
  const std::string& Directory() const { return directory_; }

  // A new RSA and Ed25519 key for the domain, made active. now picks the
  // selectors' names (kYYYYMMDD + r or e, with a number when taken).
  bool Rotate(const std::string& domain, int64_t now, std::string& error);
  // Makes keys unless the domain has active ones; true when it has them.
  bool EnsureKeys(const std::string& domain, int64_t now, std::string& error, bool& made);
  bool SetSigning(const std::string& domain, bool on, std::string& error);
  bool SigningOn(const std::string& domain) const;
  // The active keys as they are to be published; empty without keys.
  std::vector<PublishedKey> ActiveKeys(const std::string& domain) const;

  // The keys to sign the domain's mail with; empty when it is not signed
  // (no keys, signing off, a key file that cannot be read).
  struct Signing {
    std::vector<SigningKey> keys;
    std::shared_ptr<const std::vector<PrivateKey>> owner;  // keeps the keys alive
  };
  Signing SigningKeys(const std::string& domain);

 private:
  std::string DomainDir(const std::string& domain) const;
  std::vector<std::string> ActiveSelectors(const std::string& domain) const;

  std::string directory_;
  struct Cached {
    std::string active;
    std::shared_ptr<const std::vector<PrivateKey>> keys;
    std::vector<std::string> selectors;
  };
  std::mutex mutex_;
  std::map<std::string, Cached> cache_;
};

// The DKIM-Signature fields for a message in SMTP wire form (lines that
// begin with "." doubled; a final "." line, if any, is not part of it),
// fed in pieces of any size: "" when its From domain is not one hosted()
// names or has no keys to sign with. Feed the message exactly as it will be
// sent; the caller's header text (Return-Path, Received) in front of it is
// not signed.
class WireSigner {
 public:
  WireSigner(std::function<bool(const std::string&)> hosted, DkimKeyStore& keys, int64_t now);
  WireSigner(const WireSigner&) = delete;  // the reader's callbacks hold this
  WireSigner& operator=(const WireSigner&) = delete;
  void Feed(std::string_view wire);
  // False once the header showed that the message is not signed: the rest
  // need not be fed.
  bool Wanted() const { return wanted_; }
  std::string Finish();

 private:
  std::function<bool(const std::string&)> hosted_;
  DkimKeyStore& keys_;
  int64_t now_;
  MessageReader reader_;
  BodyHasher body_;
  bool wanted_ = true;
  std::string domain_;
  DkimKeyStore::Signing signing_;
};

// The store the program signs with; nullptr until set (no signing then).
void SetActiveKeyStore(std::unique_ptr<DkimKeyStore> store);
DkimKeyStore* ActiveKeyStore();

}  // namespace mailauth
