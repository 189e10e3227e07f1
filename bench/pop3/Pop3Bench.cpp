// POP3 throughput of a real kest on loopback:
//  - sessions per second, 1 and 10 clients at once, each session logging in
//    to its own mailbox of 50 messages of 4 KB and running STAT, LIST, RETR
//    of every message and QUIT;
//  - bytes per second for RETR of one 10 MB and one 100 MB message, with the
//    server child's largest resident memory while they are sent.
// Every phase runs for a fixed time. Usage: pop3_bench [seconds per phase]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/KestInstance.h"

namespace {

using Clock = std::chrono::steady_clock;

// Session retrieves message numbers 1 to this count, and main delivers exactly this many messages
// to every small mailbox, so both must use the same value.
constexpr int kMessagesPerMailBox = 50;
constexpr size_t kSmallMessage = 4096;
// The larger size has to stay under the "maximuminboundmessagesize 200000000" that main gives the
// server, or its delivery is refused.
constexpr size_t kLargeMessages[] = {10 * 1000 * 1000, 100 * 1000 * 1000};
// Both the number of small mailboxes and the largest client count: client thread i logs in as
// UserOf(i), so each concurrent client owns a mailbox and no two sessions share one.
constexpr int kMaxClients = 10;
constexpr const char* kPassword = "secret";

// A blocking client that reads replies and multi-line responses.
class Client {
 public:
  // Connects to the loopback port and throws if that fails; TCP_NODELAY keeps each short command
  // from being held back waiting for an acknowledgement.
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  }
  ~Client() { close(fd_); }

  // Loops because send may take only part of the text; MSG_NOSIGNAL turns a closed peer into an
  // error return instead of SIGPIPE.
  void Send(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      done += static_cast<size_t>(n);
    }
  }

  // One reply line; throws unless it starts with "+OK".
  std::string Ok() {
    std::string line = ReadUntil("\r\n");
    // The returned line keeps its trailing CRLF; a "-ERR" or any other reply throws, which ends
    // the whole session or phase.
    if (line.compare(0, 3, "+OK") != 0) throw std::runtime_error("reply: " + line);
    return line;
  }

  // The first line and the rest of a multi-line response; returns its size.
  size_t Listing() {
    Ok();
    // The size counts everything after the status line through the final ".\r\n", so it is the
    // bytes on the wire, not the stored message size.
    return ReadUntil("\r\n.\r\n").size();
  }

 private:
  // Bytes after the terminator stay in buffer_ for the next call, so pipelined or early replies
  // are not lost.
  std::string ReadUntil(const std::string& end) {
    size_t searched = 0;
    for (;;) {
      size_t at = buffer_.find(end, searched);
      if (at != std::string::npos) {
        std::string text = buffer_.substr(0, at + end.size());
        buffer_.erase(0, at + end.size());
        return text;
      }
      // Restarts the search where a terminator could still begin: with a 100-byte buffer and the
      // 5-byte "\r\n.\r\n", the next search starts at 96, which catches a terminator split across
      // two reads without rescanning the whole buffer.
      searched = buffer_.size() >= end.size() ? buffer_.size() - end.size() + 1 : 0;
      // The 256 KB stack buffer lets each recv take a large part of a 10 or 100 MB RETR at once.
      char chunk[262144];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) throw std::runtime_error("connection closed");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  std::string buffer_;
};

std::string UserOf(int i) { return "bench" + std::to_string(i) + "@bench.test"; }

// Must run on a fresh connection, since the first Ok consumes the server greeting.
void LogIn(Client& c, const std::string& user) {
  c.Ok();
  c.Send("USER " + user + "\r\n");
  c.Ok();
  c.Send("PASS " + std::string(kPassword) + "\r\n");
  c.Ok();
}

// One SMTP transaction delivering the message to every recipient.
void Deliver(uint16_t port, const std::vector<std::string>& to, const std::string& body) {
  kesttest::LineClient c(port);
  auto expect = [&](const char* code) {
    // The long timeout covers the 250 after a 100 MB DATA, which the server may take a while to
    // store.
    std::string reply = c.ReadLine(std::chrono::seconds(120));
    if (reply.compare(0, 3, code) != 0) throw std::runtime_error("SMTP: " + reply);
  };
  expect("220");
  c.Send("HELO bench\r\n");
  expect("250");
  c.Send("MAIL FROM:<bench@example.net>\r\n");
  expect("250");
  for (const std::string& r : to) {
    c.Send("RCPT TO:<" + r + ">\r\n");
    expect("250");
  }
  c.Send("DATA\r\n");
  expect("354");
  // Every line from Body already ends in CRLF and none starts with '.', so the body needs no
  // dot-stuffing and this just adds the terminating line.
  c.Send(body + ".\r\n");
  expect("250");
  c.Send("QUIT\r\n");
}

// size is an upper bound: 78-byte lines are added only while they fit; for "m0" and 4096 the
// 15-byte header plus 52 lines gives 4071 bytes.
std::string Body(const std::string& subject, size_t size) {
  std::string body = "Subject: " + subject + "\r\n\r\n";
  std::string line(76, 'x');
  while (body.size() + line.size() + 2 <= size) body += line + "\r\n";
  return body;
}

void Session(uint16_t port, const std::string& user) {
  Client c(port);
  LogIn(c, user);
  c.Send("STAT\r\n");
  c.Ok();
  c.Send("LIST\r\n");
  c.Listing();
  for (int n = 1; n <= kMessagesPerMailBox; ++n) {
    c.Send("RETR " + std::to_string(n) + "\r\n");
    c.Listing();
  }
  c.Send("QUIT\r\n");
  c.Ok();
}

// A session started just before end still runs to completion, and elapsed is taken after the
// joins, so that tail is timed as well; done counts only completed sessions.
double SessionsPerSecond(uint16_t port, int clients, double seconds) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      try {
        while (Clock::now() < end) {
          Session(port, UserOf(i));
          ++done;
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "client %d: %s\n", i, e.what());
        failed = true;
      }
    });
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::fprintf(stderr, "some sessions failed\n");
  return static_cast<double>(done) / elapsed;
}

// VmRSS of the parent's child process (the server), in kB.
long ChildResidentKb(int parentPid) {
  // The children file lists child PIDs of that task; atoi keeps only the first one.
  std::string children = kesttest::ReadFile("/proc/" + std::to_string(parentPid) + "/task/" +
                                            std::to_string(parentPid) + "/children");
  std::string status = kesttest::ReadFile("/proc/" + std::to_string(std::atoi(children.c_str())) + "/status");
  size_t at = status.find("VmRSS:");
  // Returns -1 when the status text has no "VmRSS:" line; atol skips the spaces after the
  // 6-character tag and stops at " kB".
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

double RetrBytesPerSecond(uint16_t port, const std::string& user, double seconds) {
  Client c(port);
  LogIn(c, user);
  size_t bytes = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  // do-while makes at least one RETR even with zero seconds, and the last transfer may run past
  // end; QUIT comes after elapsed so logout is not timed.
  do {
    c.Send("RETR 1\r\n");
    bytes += c.Listing();
  } while (Clock::now() < end);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  c.Send("QUIT\r\n");
  c.Ok();
  return static_cast<double>(bytes) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0 seconds: session phases then report 0 and each large phase
  // makes a single RETR.
  double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  try {
    kesttest::KestInstance kest({"serverhostname bench.test", "maximuminboundmessagesize 200000000"});
    // Any failed kestctl command throws with its output and ends the benchmark through the catch
    // below.
    auto must = [&](const std::string& verb) {
      auto r = kest.Kestctl(verb);
      if (r.status != 0) throw std::runtime_error(verb + ": " + r.output);
    };
    must("domain add bench.test");
    std::vector<std::string> users;
    for (int i = 0; i < kMaxClients; ++i) {
      users.push_back(UserOf(i));
      must("mailbox add " + users.back() + " " + kPassword);
    }
    for (size_t size : kLargeMessages) must("mailbox add large" + std::to_string(size) + "@bench.test " + kPassword);
    std::printf("filling %d mailboxes with %d messages of %zu bytes...\n", kMaxClients, kMessagesPerMailBox,
                kSmallMessage);
    // Each transaction reaches all ten small mailboxes, so every one holds messages 1 to 50 in the
    // same order.
    for (int n = 0; n < kMessagesPerMailBox; ++n) Deliver(kest.smtpPort, users, Body("m" + std::to_string(n), kSmallMessage));
    for (size_t size : kLargeMessages)
      Deliver(kest.smtpPort, {"large" + std::to_string(size) + "@bench.test"}, Body("large", size));

    for (int clients : {1, kMaxClients}) {
      double rate = SessionsPerSecond(kest.pop3Port, clients, seconds);
      std::printf("sessions/s with %2d client%s: %8.1f  (login, STAT, LIST, %d x RETR of %zu bytes, QUIT)\n",
                  clients, clients == 1 ? " " : "s", rate, kMessagesPerMailBox, kSmallMessage);
    }
    for (size_t size : kLargeMessages) {
      long before = ChildResidentKb(kest.ParentPid());
      std::atomic<bool> running{true};
      std::atomic<long> peak{before};
      // Samples every 20 ms, so a peak shorter than that can go unseen; peak has a single writer,
      // so load and store need no compare-exchange.
      std::thread sampler([&] {
        while (running) {
          peak = std::max(peak.load(), ChildResidentKb(kest.ParentPid()));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      double rate = RetrBytesPerSecond(kest.pop3Port, "large" + std::to_string(size) + "@bench.test", seconds);
      // The sampler is stopped and joined before peak is read, so the printed value is final.
      running = false;
      sampler.join();
      std::printf("RETR of a %zu-byte message: %.1f MB/s; server resident memory %ld kB before, at most %ld kB during\n",
                  size, rate / 1e6, before, peak.load());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pop3_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
