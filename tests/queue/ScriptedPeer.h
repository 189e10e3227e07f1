// A scripted SMTP server on a loopback address for the client's tests: it
// plays one script per connection it accepts (the greeting, then one reply
// per command line; after a "354" reply it reads the body up to the
// terminating line), records what it got, and sends its replies in pieces
// of a chosen size so the client must not care how TCP cuts the stream.
//
// A script line may also be one of the hostile peer's moves instead of a
// reply: kSilent (says nothing and keeps the connection until the end),
// kEndlessContinuation (a "220-" line every 20 ms, never the last line),
// kLongLine (a megabyte without a line end), kSlow + text (the text one
// byte a second) or kStall (354, then nothing more is read). readDelayMs
// slows the reading of a body (each 4 KiB).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace queuetest {

inline constexpr char kSilent[] = "<silent>";
inline constexpr char kEndlessContinuation[] = "<endless continuation>";
inline constexpr char kLongLine[] = "<long line>";
inline constexpr char kSlow[] = "<slow>";
inline constexpr char kStall[] = "<354 and stop reading>";
// As a whole script: greets with the EHLO extensions after it ("<auto>" +
// "PIPELINING"), accepts every command and every message, any number.
inline constexpr char kAuto[] = "<auto>";

struct PeerSession {
  std::vector<std::string> commands;
  std::vector<std::string> bodies;  // as received, without the terminating line
  // For each command: whether the next one had already arrived when its
  // reply was sent (the client pipelined them).
  std::vector<bool> pipelined;
};

class ScriptedPeer {
 public:
  // scripts: one per connection, in the order they are accepted; each is
  // the greeting followed by the replies ("" = say nothing and close).
  ScriptedPeer(const std::string& address, uint16_t port, std::vector<std::vector<std::string>> scripts,
               size_t piece = 0, int readDelayMs = 0)
      : scripts_(std::move(scripts)), piece_(piece), readDelayMs_(readDelayMs) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (readDelayMs_ > 0) {
      // A slow reader's kernel holds little for it: the sender sees the
      // pace of the reading, not of a large buffer filling.
      int small = 16 * 1024;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &in.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 && ::listen(fd_, 8) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Ok() const { return ok_; }
  std::vector<PeerSession> Sessions() {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  size_t Finished() const { return finished_; }
  size_t Accepted() const { return accepted_; }

 private:
  bool WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  void SendBytes(int fd, const std::string& bytes) {
    size_t step = piece_ ? piece_ : bytes.size();
    for (size_t at = 0; at < bytes.size() && !stop_; at += step) {
      ::send(fd, bytes.data() + at, std::min(step, bytes.size() - at), MSG_NOSIGNAL);
      if (piece_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Pause(int ms) {
    for (int waited = 0; waited < ms && !stop_; waited += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A reply, or a hostile move; false when the session is to end.
  bool Send(int fd, const std::string& reply) {
    if (reply == kSilent) {
      while (!stop_) Pause(50);
      return false;
    }
    if (reply == kEndlessContinuation) {
      while (!stop_ && ::send(fd, "220-still here\r\n", 16, MSG_NOSIGNAL) > 0) Pause(20);
      return false;
    }
    if (reply == kLongLine) {
      std::string junk(64 * 1024, 'x');
      for (int i = 0; i < 16 && !stop_; ++i)
        if (::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) <= 0) return false;
      while (!stop_) {
        if (WaitReadable(fd, 50) && ::recv(fd, junk.data(), junk.size(), 0) <= 0) break;
      }
      return false;
    }
    if (reply == kStall) {
      SendBytes(fd, "354 go\r\n");
      while (!stop_) Pause(50);
      return false;
    }
    if (reply.rfind(kSlow, 0) == 0) {
      std::string text = reply.substr(std::string(kSlow).size()) + "\r\n";
      for (char c : text) {
        if (stop_ || ::send(fd, &c, 1, MSG_NOSIGNAL) <= 0) return false;
        Pause(1000);
      }
      return true;
    }
    SendBytes(fd, reply + "\r\n");
    return true;
  }
  // Reads up to and including the delimiter; false on end or time-out.
  bool ReadUntil(int fd, std::string& held, const std::string& delimiter, std::string& out, bool slow = false) {
    for (;;) {
      size_t at = held.find(delimiter);
      if (at != std::string::npos) {
        out = held.substr(0, at);
        held.erase(0, at + delimiter.size());
        return true;
      }
      if (stop_ || !WaitReadable(fd, 1000)) {
        if (stop_) return false;
        continue;
      }
      char buffer[65536];
      size_t want = slow ? 4096 : sizeof buffer;
      ssize_t n = ::recv(fd, buffer, want, 0);
      if (n <= 0) return false;
      held.append(buffer, static_cast<size_t>(n));
      if (slow) Pause(readDelayMs_);
    }
  }
  void Serve() {
    for (size_t next = 0; !stop_;) {
      if (!WaitReadable(fd_, 50)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::vector<std::string> script = next < scripts_.size() ? scripts_[next] : std::vector<std::string>{"421 no"};
      if (next >= scripts_.size() && !scripts_.empty() && scripts_.back()[0].rfind(kAuto, 0) == 0) script = scripts_.back();
      ++next;
      size_t index;
      {
        std::lock_guard lock(mutex_);
        sessions_.emplace_back();
        index = sessions_.size() - 1;
      }
      Play(c, script, index);
      ::close(c);
      ++finished_;
    }
  }
  void PlayAuto(int c, const std::string& extensions, size_t index) {
    std::string held;
    Send(c, "220 auto");
    for (std::string line; ReadUntil(c, held, "\r\n", line);) {
      {
        std::lock_guard lock(mutex_);
        sessions_[index].commands.push_back(line);
        sessions_[index].pipelined.push_back(held.find("\r\n") != std::string::npos);
      }
      if (line.rfind("EHLO", 0) == 0) {
        Send(c, extensions.empty() ? "250 auto" : "250-auto\r\n250 " + extensions);
      } else if (line == "QUIT") {
        Send(c, "221 bye");
        return;
      } else if (line == "DATA") {
        Send(c, "354 go");
        std::string body;
        if (!ReadUntil(c, held, "\r\n.\r\n", body)) return;
        {
          std::lock_guard lock(mutex_);
          sessions_[index].bodies.push_back(body);
        }
        Send(c, "250 taken");
      } else {
        Send(c, "250 ok");
      }
    }
  }
  void Play(int c, const std::vector<std::string>& script, size_t index) {
    if (script[0].rfind(kAuto, 0) == 0) return PlayAuto(c, script[0].substr(std::string(kAuto).size()), index);
    std::string held;
    if (!Send(c, script[0])) return;
    for (size_t r = 1;; ++r) {
      std::string line;
      if (!ReadUntil(c, held, "\r\n", line)) return;
      {
        std::lock_guard lock(mutex_);
        sessions_[index].commands.push_back(line);
        sessions_[index].pipelined.push_back(held.find("\r\n") != std::string::npos);
      }
      if (r >= script.size() || script[r].empty()) {
        if (line == "QUIT" || line == "Quit") Send(c, "221 bye");
        return;
      }
      if (!Send(c, script[r])) return;
      if (script[r].rfind("354", 0) == 0) {
        std::string body;
        if (!ReadUntil(c, held, "\r\n.\r\n", body, readDelayMs_ > 0)) return;
        {
          std::lock_guard lock(mutex_);
          sessions_[index].bodies.push_back(body);
        }
        if (++r >= script.size() || script[r].empty()) return;
        if (!Send(c, script[r])) return;
      }
    }
  }

  std::vector<std::vector<std::string>> scripts_;
  size_t piece_;
  int readDelayMs_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> finished_{0};
  std::atomic<size_t> accepted_{0};
  std::mutex mutex_;
  std::vector<PeerSession> sessions_;
  std::thread thread_;
};

}  // namespace queuetest
