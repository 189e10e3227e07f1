// The program's side of the mailbox store: the store's C interface behind a
// handle guard, one decoding of its errors, and its domain and mailbox
// records as C++ values. Every server speaks to the store through this.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mailbox/MailBox.h"

namespace core {

// Owns a mailbox handle and gives it back with CloseMailBox.
class MailBoxHandle {
 public:
  MailBoxHandle() = default;
  explicit MailBoxHandle(int32_t handle) : handle_(handle) {}
  MailBoxHandle(MailBoxHandle&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
  MailBoxHandle& operator=(MailBoxHandle&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.handle_, 0));
    return *this;
  }
  MailBoxHandle(const MailBoxHandle&) = delete;
  MailBoxHandle& operator=(const MailBoxHandle&) = delete;
  ~MailBoxHandle() { Reset(); }

  // Handles are at least 101; 0 means none.
  bool Valid() const { return handle_ > 100; }
  int32_t Get() const { return handle_; }
  void Reset(int32_t handle = 0) {
    if (Valid()) CloseMailBox(handle_);
    handle_ = handle;
  }

 private:
  int32_t handle_ = 0;
};

// The outcome of opening a mailbox: a handle, or the store's error number.
struct OpenedMailBox {
  MailBoxHandle handle;
  int32_t error = 0;  // kMailError...; 0 when the handle is valid
};

// The store's error number for a call that failed with this result: a
// result from -100 to 100 other than -1 is itself the error number; else
// GetLastMailError, read right after the call, gives it (kMailErrorUndefined
// when that is 0).
int32_t MailErrorOf(int32_t result);

// Opens a mailbox by address (and password and client address, for a
// login): a handle above 100, or the error decoded by MailErrorOf.
OpenedMailBox OpenMailBoxFor(const std::string& address, const char* password = nullptr,
                             const uint8_t* ip = nullptr, int32_t ipLength = 0);

// The store's errors that say a message may be taken later (the mailbox is
// in use, the store is busy or could not write), as opposed to a refusal
// that will not change (no such mailbox, over quota, bad password).
bool IsTemporaryMailError(int32_t error);

bool IsHostedDomain(const std::string& domain);

// A peer the per-peer connection limits leave alone: white-listed, or
// authorised by the store (this machine, or a recent password login from
// that address).
bool ExemptFromPeerLimits(const std::array<uint8_t, 4>& peer);

// The name of a hosted domain by index, and of the default domain (the one
// bare mailbox names belong to); empty when there is none.
std::string DomainNameOf(int32_t domainIndex);
std::string DefaultDomainName();

// The full addresses of every mailbox of a hosted domain.
std::vector<std::string> MailBoxAddressesOf(int32_t domainIndex);

// A login check that opens nothing (the mailbox stays free for POP3): the
// password of the mailbox named user@domain (a bare name: in the default
// domain), compared in constant time. On success the mailbox's address and
// every address it may send as (itself and its aliases), lower case.
struct MailBoxLogin {
  int32_t error = 0;  // 0: the password is right; else kMailErrorNoMailBox / kMailErrorBadPassword
  std::string address;
  std::vector<std::string> senders;
};
MailBoxLogin CheckMailBoxLogin(const std::string& name, const std::string& password);

// The RelayTo / CopyTo setting of a domain; empty when unset or unknown.
std::string GetDomainRelayTo(int32_t domainIndex);
std::string GetDomainCopyTo(int32_t domainIndex);

// A domain's settings; all empty when the domain is unknown.
struct DomainSettings {
  std::string webMaster;
  std::string relayTo;
  std::string copyTo;
  bool isDefault = false;
};
DomainSettings ReadDomainSettings(int32_t domainIndex);

// The store's records hold texts of at most this many characters; longer
// values are cut to it when written.
inline constexpr size_t kMaxRecordText = 510;

enum class DomainText : int32_t {
  kWebMaster = kDomainFieldWebMaster,
  kRelayTo = kDomainFieldRelayTo,
  kCopyTo = kDomainFieldCopyTo,
};
// 0, or the store's error number.
int32_t SetDomainText(int32_t domainIndex, DomainText field, std::string_view value);
int32_t SetDefaultDomain(int32_t domainIndex);

// Hosting a domain and ending it: 0, or the store's error number.
int32_t CreateHostedDomain(const std::string& name);
int32_t DeleteHostedDomain(const std::string& name);
// A new mailbox of a hosted domain (the handle the store opens on it is
// closed again), and the end of one with its messages: 0, or the store's
// error number.
int32_t CreateMailBoxIn(int32_t domainIndex, const std::string& name);
int32_t RemoveMailBoxIn(int32_t domainIndex, const std::string& name);

// One mailbox's record as the store keeps it.
struct MailBoxRecord {
  std::string name;
  std::string password;
  std::string aliases;
  int32_t quota = 0;                   // bytes
  std::array<uint8_t, 4> lastFrom{};   // of the last login; 0.0.0.0 = never
  double lastFromTime = 0;             // local time, days since 1899-12-30
};
std::optional<MailBoxRecord> ReadMailBoxRecord(int32_t domainIndex, int32_t mailboxIndex);
// What to change of a mailbox; what is not given stays as it is.
struct MailBoxSettings {
  std::optional<std::string> password;
  std::optional<std::string> aliases;
  std::optional<int32_t> quota;  // bytes, 0 = none
};
// Texts longer than kMaxRecordText are cut to it. 0, or the store's error
// number.
int32_t ChangeMailBoxSettings(int32_t domainIndex, int32_t mailboxIndex, const MailBoxSettings& settings);

// The bytes on disk and the message counts of mailboxes first ..
// first + n - 1, asked of the store at once (no mailbox is opened); shorter
// when the store could not tell.
struct MailBoxUsage {
  int64_t size = 0;
  int32_t messages = 0;
};
std::vector<MailBoxUsage> ReadMailBoxUsage(int32_t domainIndex, int32_t first, int32_t n);

}  // namespace core
