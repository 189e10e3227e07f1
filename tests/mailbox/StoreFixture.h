// A fresh mailbox store in a temporary directory for each test, and small
// helpers that go through the library's C functions.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mailbox/MailBox.h"
#include "mailbox/MailBoxAdmin.h"
#include "tests/mailbox/MailBoxHandle.h"

namespace mailbox_test {

namespace fs = std::filesystem;
using Ip = std::array<uint8_t, 4>;

// Login passes kOutside by default as the 4-byte client address.
inline constexpr Ip kLocalHost{127, 0, 0, 1};
inline constexpr Ip kOutside{127, 0, 0, 2};
inline constexpr Ip kOtherOutside{127, 0, 0, 3};

// A message file as the SMTP server leaves it: written, positioned at its end.
class MessageFile {
 public:
  // mkstemp makes a unique file, and the unlink right after leaves it reachable only through fd_,
  // which the destructor closes. The write leaves the offset at the end.
  MessageFile(const fs::path& dir, const std::string& content) {
    std::string path = (dir / "smtp-XXXXXX").string();
    fd_ = ::mkstemp(path.data());
    ::unlink(path.c_str());
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ~MessageFile() { ::close(fd_); }
  MessageFile(const MessageFile&) = delete;
  MessageFile& operator=(const MessageFile&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Each test gets its own temporary base_ with the store under root_. TearDown deletes base_.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kest-mailbox-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "store";
    ::setenv("KEST_MAILBOX_DIR", root_.c_str(), 1);
    ASSERT_EQ(mailbox::admin::ResetStore(), mailbox::admin::Result::kOk);
  }

  void TearDown() override {
    // The failure message here points to a handle left open, which is why tests wrap handles in
    // Handle.
    EXPECT_EQ(mailbox::admin::ResetStore(), mailbox::admin::Result::kOk)
        << "a handle was left open";
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing.
    fs::remove_all(base_, ignored);
  }

  int32_t AddDomain(const std::string& name) {
    EXPECT_EQ(CreateDomain(name.c_str()), 0) << name;
    return DomainNameToIndex(name.c_str());
  }

  void AddMailBox(const std::string& address, const std::string& password, int64_t quota = 0,
                  const std::string& aliases = "") {
    EXPECT_EQ(mailbox::admin::AddMailBox(address, password, quota, aliases),
              mailbox::admin::Result::kOk)
        << address;
  }

  fs::path MailBoxDir(const std::string& domain, const std::string& name) const {
    return root_ / "domains" / domain / name;
  }

  // Open passes no password and no address, giving a delivery handle. Login passes a password and
  // the 4-byte address.
  static Handle Open(const std::string& address) {
    return Handle(OpenMailBox(address.c_str(), nullptr, nullptr, 0));
  }

  static Handle Login(const std::string& address, const std::string& password,
                      const Ip& ip = kOutside) {
    return Handle(OpenMailBox(address.c_str(), password.c_str(), ip.data(), 4));
  }

  // Delivers plain bytes as the queue does; 0 or the error number.
  static int32_t Deliver(const std::string& address, const std::string& plain) {
    Handle handle = Open(address);
    if (!handle.Valid()) return GetLastMailError();
    if (SendMessage(handle.Get(), plain.data(), static_cast<int32_t>(plain.size()), 0) != 0) {
      return GetLastMailError();
    }
    return 0;
  }

  // The message in POP3 wire form, read the way the POP3 server reads it.
  static std::string Body(int32_t handle, int32_t number) {
    int32_t length = 0;
    // The first call with a null buffer only reports the length. The buffer gets one byte more,
    // and the second call sets length to the bytes written. An 11-byte wire form, for example,
    // gets a 12-byte buffer trimmed back to 11.
    if (GetMessageBody(handle, number, nullptr, &length) != 0) return "<no message>";
    std::string body(static_cast<size_t>(length) + 1, '\0');
    if (GetMessageBody(handle, number, body.data(), &length) != 0) return "<unreadable>";
    body.resize(static_cast<size_t>(length));
    return body;
  }

  static std::vector<int32_t> MessageIds(int32_t handle) {
    std::vector<int32_t> ids;
    // GetMessageCount is evaluated on each pass, and ids are collected for numbers 1 through the
    // count.
    for (int32_t n = 1; n <= GetMessageCount(handle); ++n) ids.push_back(GetMessageID(handle, n));
    return ids;
  }

  static std::vector<std::string> FilesIn(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overload a missing directory yields an empty list instead of throwing.
    // Name order is unspecified.
    for (const auto& entry : fs::directory_iterator(dir, error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  static void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }

  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

  fs::path base_;
  fs::path root_;
};

}  // namespace mailbox_test
