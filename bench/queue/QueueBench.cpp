// Outbound queue drain: 1,000 queued 4 KB messages for one remote domain
// delivered by the queue thread to a loopback SMTP receiver, alone and with
// 100, 1,000 and 5,000 entries for other domains waiting in the queue (not
// due, as after a failed attempt). Reports messages per second and the time
// per delivered message for each.
//
//   bench_queue [messages]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "core/Log.h"
#include "core/Paths.h"
#include "mailbox/MailBoxAdmin.h"
#include "platform/Clock.h"
#include "queue/MailThread.h"
#include "queue/QueueFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr char kReceiver[] = "127.0.27.1";
constexpr uint16_t kPort = 2525;

// A minimal SMTP receiver: 250 to everything, 354 to DATA, and 250 once
// the terminating line has come.
class Receiver {
 public:
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(kPort);
    ::inet_pton(AF_INET, kReceiver, &in.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd_, 16) != 0) {
      std::perror("receiver");
      std::exit(1);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~Receiver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::atomic<size_t> messages{0};
  std::atomic<size_t> connections{0};

 private:
  void Reply(int c, const char* text) { ::send(c, text, std::strlen(text), MSG_NOSIGNAL); }
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections;
      Reply(c, "220 sink\r\n");
      std::string held;
      bool data = false;
      char buffer[65536];
      for (ssize_t n; !stop_ && (n = ::recv(c, buffer, sizeof buffer, 0)) > 0;) {
        held.append(buffer, static_cast<size_t>(n));
        for (;;) {
          if (data) {
            size_t end = held.find("\r\n.\r\n");
            if (end == std::string::npos) break;
            held.erase(0, end + 5);
            data = false;
            ++messages;
            Reply(c, "250 ok\r\n");
            continue;
          }
          size_t end = held.find("\r\n");
          if (end == std::string::npos) break;
          std::string line = held.substr(0, end);
          held.erase(0, end + 2);
          if (line == "DATA") {
            data = true;
            Reply(c, "354 go\r\n");
          } else if (line == "QUIT") {
            Reply(c, "221 bye\r\n");
          } else {
            Reply(c, "250 ok\r\n");
          }
        }
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Message() {
  std::string body = "Return-Path: <a@local.test>\r\nFrom: a@local.test\r\nSubject: bench\r\n\r\n";
  while (body.size() < 4096 - 3) body += "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstu\r\n";
  body.resize(4096 - 3);
  return body + ".\r\n";
}

struct Result {
  double seconds = 0;
  size_t delivered = 0;
  size_t connections = 0;
};

Result Run(size_t messages, size_t others) {
  char pattern[] = "/tmp/kest-bench-queue-XXXXXX";
  std::string dir = std::string(::mkdtemp(pattern)) + "/";
  fs::create_directories(dir + "Queue");
  core::SetProgramDir(dir);
  ::setenv("KEST_MAILBOX_DIR", (dir + "store").c_str(), 1);
  mailbox::admin::ResetStore();
  FILE* routes = std::fopen((dir + "StaticRoutes.txt").c_str(), "w");
  std::fprintf(routes, "remote.test %s\n", kReceiver);
  std::fclose(routes);
  std::string body = Message();
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  for (size_t i = 0; i < others; ++i) {
    queue::QueueMessageFromBuffer("x@undeliverable" + std::to_string(i) + ".test", "a@local.test", {}, bytes);
  }
  // The other domains' entries wait, as after a failed attempt.
  queue::QueueSearch search;
  while (auto entry = search.Next()) {
    entry->Record.NextRetry = platform::NowDateTime() + 0.5;
    queue::WriteQueueEntry(entry->Name, entry->Record);
  }
  for (size_t i = 0; i < messages; ++i) queue::QueueMessageFromBuffer("r" + std::to_string(i) + "@remote.test", "a@local.test", {}, bytes);

  Receiver receiver;
  Result result;
  auto start = std::chrono::steady_clock::now();
  {
    queue::MailThreadOptions options;
    options.programDir = dir;
    options.port = kPort;
    options.dnsServer = dns::Address4{127, 0, 27, 99};
    options.handOff = false;
    queue::MailThread thread(options);
    auto limit = start + std::chrono::seconds(300);
    while (receiver.messages < messages && std::chrono::steady_clock::now() < limit) thread.Pass(10);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  result.delivered = receiver.messages;
  result.connections = receiver.connections;
  mailbox::admin::ResetStore();
  fs::remove_all(dir);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  size_t messages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  std::printf("%zu queued 4 KB messages for one domain, drained to a loopback receiver\n", messages);
  for (size_t others : {0, 100, 1000, 5000}) {
    Result r = Run(messages, others);
    std::printf("  %5zu other entries: %zu delivered over %zu connection(s) in %.3f s: %.0f messages/s, %.3f ms per message\n",
                others, r.delivered, r.connections, r.seconds, r.delivered / r.seconds, 1000.0 * r.seconds / r.delivered);
  }
  return 0;
}
