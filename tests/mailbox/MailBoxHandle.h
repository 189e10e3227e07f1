// A mailbox handle for the store's tests, given back with CloseMailBox
// (works with the store and with its double).
#pragma once

#include <cstdint>

#include "mailbox/MailBox.h"

namespace mailbox_test {

class Handle {
 public:
  explicit Handle(int32_t handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  int32_t Get() const { return handle_; }
  bool Valid() const { return handle_ > 0; }
  void Close() {
    if (handle_ > 0) CloseMailBox(handle_);
    handle_ = -1;
  }

 private:
  int32_t handle_;
};

}  // namespace mailbox_test
