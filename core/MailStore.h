// The program's side of the mailbox store: the store's C interface plus a
// handle guard and the two one-field domain look-ups.
#pragma once

#include <cstdint>
#include <string>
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

// Opens a mailbox by address (and password and client address, for a
// login). The store's answer is decoded once here: a handle above 100; a
// result from -100 to 100 other than -1 is itself the error number; else
// GetLastMailError right after the call gives it.
OpenedMailBox OpenMailBoxFor(const std::string& address, const char* password = nullptr,
                             const uint8_t* ip = nullptr, int32_t ipLength = 0);

// The store's errors that say a message may be taken later (the mailbox is
// in use, the store is busy or could not write), as opposed to a refusal
// that will not change (no such mailbox, over quota, bad password).
bool IsTemporaryMailError(int32_t error);

bool IsHostedDomain(const std::string& domain);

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

}  // namespace core
