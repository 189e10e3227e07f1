// The world of the queue thread's tests: a program directory with a queue,
// a store with the sender's mailbox and a log, fresh for each case; the
// thread's options for it; a loop that runs the thread's passes.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/AddressList.h"
#include "core/Config.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "mailbox/MailBox.h"
#include "mailbox/MailBoxAdmin.h"
#include "queue/MailThread.h"
#include "queue/QueueFiles.h"

namespace queuetest {

namespace fs = std::filesystem;

inline constexpr char kSender[] = "a@local.test";
inline const char kBody[] = "Return-Path: <a@local.test>\r\nReceived: from x\r\nFrom: A <a@local.test>\r\n"
                     "Subject: hi\r\n\r\nHello.\r\n.\r\n";

inline uint16_t PeerPort() {
  static uint16_t port = static_cast<uint16_t>(30000 + (::getpid() % 20000));
  return port;
}

// A program directory with a queue, a store with the sender's mailbox, and
// a log, all fresh for each case.
class World {
 public:
  World() {
    core::Settings = core::ServerSettings();
    std::string pattern = (fs::temp_directory_path() / "kest-client-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
    fs::create_directories(dir_ + "Queue");
    fs::create_directories(dir_ + "logs");
    core::SetProgramDir(dir_);
    ::setenv("KEST_MAILBOX_DIR", (dir_ + "store").c_str(), 1);
    EXPECT_EQ(mailbox::admin::ResetStore(), mailbox::admin::Result::kOk);
    EXPECT_EQ(mailbox::admin::AddDomain("local.test"), mailbox::admin::Result::kOk);
    EXPECT_EQ(mailbox::admin::AddMailBox(kSender, "pw", 0, ""), mailbox::admin::Result::kOk);
    core::OpenLog(dir_ + "logs/");
  }
  ~World() {
    core::Settings = core::ServerSettings();
    core::SMTPListenList.Clear();
    core::CloseLog();
    mailbox::admin::ResetStore();
    core::LocalAddressList.Clear();
    fs::remove_all(dir_);
  }
  const std::string& Dir() const { return dir_; }

  void Routes(const std::string& text) { std::ofstream(dir_ + "StaticRoutes.txt") << text; }

  std::string Queue(const std::string& recipient, const std::string& sender = kSender,
                    const std::string& body = kBody) {
    std::vector<std::string> before = Entries();
    EXPECT_TRUE(queue::QueueMessageFromBuffer(
        recipient, sender, {}, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size())));
    for (const std::string& name : Entries())
      if (std::find(before.begin(), before.end(), name) == before.end()) return name;
    return "";
  }

  // Rewrites an entry's record through fn.
  template <class Fn>
  void Edit(const std::string& name, Fn fn) {
    queue::QueueRecord record;
    ASSERT_TRUE(queue::ReadQueueEntry(name, record));
    fn(record);
    ASSERT_TRUE(queue::WriteQueueEntry(name, record));
  }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    queue::QueueSearch search;
    while (auto entry = search.Next()) names.push_back(entry->Name);
    return names;
  }

  std::optional<queue::QueueRecord> Record(const std::string& name) const {
    queue::QueueRecord record;
    if (!queue::ReadQueueEntry(name, record)) return std::nullopt;
    return record;
  }

  std::string Log() const {
    core::FlushLog();
    std::string text;
    for (const auto& file : fs::directory_iterator(dir_ + "logs")) {
      std::ifstream in(file.path(), std::ios::binary);
      text.append(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }

  // Messages in the sender's mailbox, as the POP3 server would send them.
  std::vector<std::string> Mailbox(const std::string& address = kSender) const {
    std::vector<std::string> out;
    int32_t handle = OpenMailBox(address.c_str(), nullptr, nullptr, 0);
    if (handle <= 0) return out;
    for (int32_t n = 1; n <= GetMessageCount(handle); ++n) {
      int32_t length = 0;
      GetMessageBody(handle, n, nullptr, &length);
      std::string body(static_cast<size_t>(length) + 1, '\0');
      GetMessageBody(handle, n, body.data(), &length);
      body.resize(static_cast<size_t>(length));
      out.push_back(body);
    }
    CloseMailBox(handle);
    return out;
  }

 private:
  std::string dir_;
};

inline queue::MailThreadOptions Options(const World& world) {
  queue::MailThreadOptions options;
  options.programDir = world.Dir();
  options.port = PeerPort();
  options.dnsServer = dns::Address4{127, 0, 26, 99};  // never asked: every route is static here
  options.handOff = false;
  // A test that goes wrong ends in seconds, not minutes.
  for (uint32_t* t : {&options.timeouts.connect, &options.timeouts.greeting, &options.timeouts.hello,
                      &options.timeouts.mail, &options.timeouts.rcpt, &options.timeouts.data, &options.timeouts.block,
                      &options.timeouts.dot, &options.timeouts.reset, &options.timeouts.quit,
                      &options.timeouts.session})
    *t = std::min<uint32_t>(*t, 5000);
  return options;
}

// Runs passes until done() holds and the thread has nothing under way.
template <class Done>
bool Drive(queue::MailThread& thread, Done done, std::chrono::seconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    thread.Pass(20);
    if (done() && thread.Idle()) return true;
  }
  return false;
}

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

}  // namespace queuetest
