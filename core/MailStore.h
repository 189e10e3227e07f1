// The program's side of the mailbox store: the store's C interface plus a
// handle guard and the two one-field domain look-ups.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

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

// The RelayTo / CopyTo setting of a domain; empty when unset or unknown.
std::string GetDomainRelayTo(int32_t domainIndex);
std::string GetDomainCopyTo(int32_t domainIndex);

}  // namespace core
