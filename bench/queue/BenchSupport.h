// What the queue's benchmarks share: a fresh program directory with a queue
// and a store, a 4 KB message, and a minimal SMTP receiver on a loopback
// address (250 to everything, 354 to DATA, and 250 once the terminating
// line has come).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/Paths.h"
#include "mailbox/MailBoxAdmin.h"

namespace benchsupport {

// A new directory under /tmp, made the program directory, with an empty
// queue and an empty store; returned with a trailing "/".
inline std::string FreshProgramDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  std::string dir = std::string(::mkdtemp(pattern.data())) + "/";
  std::filesystem::create_directories(dir + "Queue");
  core::SetProgramDir(dir);
  ::setenv("KEST_MAILBOX_DIR", (dir + "store").c_str(), 1);
  mailbox::admin::ResetStore();
  return dir;
}

// A 4 KB message as the SMTP server queues it, its terminating line included.
inline std::string Message4K() {
  std::string body = "Return-Path: <a@local.test>\r\nFrom: a@local.test\r\nSubject: bench\r\n\r\n";
  while (body.size() < 4096 - 3) body += "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstu\r\n";
  body.resize(4096 - 3);
  return body + ".\r\n";
}

class SmtpSink {
 public:
  SmtpSink(const char* address, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &in.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd_, 16) != 0) {
      std::perror("receiver");
      std::exit(1);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~SmtpSink() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : sessions_) t.join();
    ::close(fd_);
  }
  std::atomic<size_t> messages{0};
  std::atomic<size_t> connections{0};

 private:
  // Each connection on a thread of its own, as a real receiver serves
  // parallel sessions; the replies to one read go out in one write, as a
  // pipelining server sends them.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections;
      sessions_.emplace_back([this, c] { Session(c); });
    }
  }
  static void Send(int c, const std::string& text) { ::send(c, text.data(), text.size(), MSG_NOSIGNAL); }
  void Session(int c) {
    int on = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Send(c, "220 sink\r\n");
    std::string held;
    bool data = false;
    char buffer[65536];
    for (ssize_t n; !stop_ && (n = ::recv(c, buffer, sizeof buffer, 0)) > 0;) {
      held.append(buffer, static_cast<size_t>(n));
      std::string replies;
      for (;;) {
        if (data) {
          size_t end = held.find("\r\n.\r\n");
          if (end == std::string::npos) break;
          held.erase(0, end + 5);
          data = false;
          ++messages;
          replies += "250 ok\r\n";
          continue;
        }
        size_t end = held.find("\r\n");
        if (end == std::string::npos) break;
        std::string line = held.substr(0, end);
        held.erase(0, end + 2);
        if (line == "DATA") {
          data = true;
          replies += "354 go\r\n";
        } else if (line == "QUIT") {
          replies += "221 bye\r\n";
        } else if (line.rfind("EHLO", 0) == 0) {
          replies += "250-sink\r\n250 PIPELINING\r\n";
        } else {
          replies += "250 ok\r\n";
        }
      }
      if (!replies.empty()) Send(c, replies);
    }
    ::close(c);
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> sessions_;
};

}  // namespace benchsupport
