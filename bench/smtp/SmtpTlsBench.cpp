// SMTP over TLS, beside plain text in the same run: full TLS handshakes per
// second on the implicit-TLS port (connect, handshake, greeting, close),
// messages accepted per second in sessions that start with STARTTLS, next
// to the same load in plain text, and whole sessions of 10 messages (connect,
// EHLO, STARTTLS and EHLO again, 10 messages, QUIT) against the same in
// plain text: what TLS adds to such a session. Each figure at 10 concurrent
// sessions.
//
//   <build>/bin/bench_smtp_tls [seconds-per-run]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/KestInstance.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSessions = 10;
constexpr int kMailboxes = 10;
constexpr size_t kMessageSize = 4096;

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A blocking client that reads lines in plain text or over TLS.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Close();
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool StartTls(SSL_CTX* context) {
    ssl_.reset(SSL_new(context));
    if (!ssl_ || fd_ < 0) return false;
    SSL_set_fd(ssl_.get(), fd_);
    return SSL_connect(ssl_.get()) == 1;
  }
  void Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      long n = ssl_ ? SSL_write(ssl_.get(), bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                    : ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  std::string ReadLine() {
    for (;;) {
      size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      char chunk[4096];
      long n = ssl_ ? SSL_read(ssl_.get(), chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The last line of a multi-line reply.
  std::string ReadReply() {
    for (;;) {
      std::string line = ReadLine();
      if (line.size() < 4 || line[3] != '-') return line;
    }
  }
  void Close() {
    if (ssl_) SSL_shutdown(ssl_.get());
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::string buffer_;
};

std::string MakeMessage() {
  std::string m = "From: bench@load.test\r\nTo: user@bench.test\r\nSubject: load\r\n\r\n";
  while (m.size() + 80 < kMessageSize) m += std::string(76, 'x') + "\r\n";
  return m + ".\r\n";
}

// Runs body on kSessions threads for the given time; returns the count per second.
double PerSecond(double seconds, const std::function<long(const std::atomic<bool>&)>& body) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < kSessions; ++s) threads.emplace_back([&] { total += body(stop); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Greeting, EHLO, and with a context STARTTLS and EHLO again.
bool Open(Client& c, SSL_CTX* context) {
  c.ReadLine();
  c.Send("EHLO bench\r\n");
  c.ReadReply();
  if (!context) return true;
  c.Send("STARTTLS\r\n");
  if (c.ReadLine().rfind("220", 0) != 0 || !c.StartTls(context)) return false;
  c.Send("EHLO bench\r\n");
  return c.ReadReply().rfind("250 ", 0) == 0;
}

bool SendOne(Client& c) {
  static const std::string message = MakeMessage();
  static std::atomic<int> next{0};
  std::string to = "u" + std::to_string(next++ % kMailboxes) + "@bench.test";
  c.Send("MAIL FROM:<bench@load.test>\r\nRCPT TO:<" + to + ">\r\nDATA\r\n");
  bool ok = c.ReadLine().rfind("250", 0) == 0;
  ok = c.ReadLine().rfind("250", 0) == 0 && ok;
  ok = c.ReadLine().rfind("354", 0) == 0 && ok;
  c.Send(message);
  return c.ReadLine().rfind("250", 0) == 0 && ok;
}

long Messages(uint16_t port, SSL_CTX* context, const std::atomic<bool>& stop, std::atomic<long>& failures) {
  Client c(port);
  if (!Open(c, context)) {
    ++failures;
    return 0;
  }
  long sent = 0;
  while (!stop) {
    if (!SendOne(c)) {
      ++failures;
      break;
    }
    ++sent;
  }
  c.Send("QUIT\r\n");
  c.ReadLine();
  return sent;
}

constexpr int kMessagesPerSession = 10;

long Sessions(uint16_t port, SSL_CTX* context, const std::atomic<bool>& stop, std::atomic<long>& failures) {
  long done = 0;
  while (!stop) {
    Client c(port);
    bool ok = Open(c, context);
    for (int i = 0; ok && i < kMessagesPerSession; ++i) ok = SendOne(c);
    c.Send("QUIT\r\n");
    ok = ok && c.ReadLine().rfind("221", 0) == 0;
    if (!ok) {
      ++failures;
      continue;
    }
    ++done;
  }
  return done;
}

long Handshakes(uint16_t port, SSL_CTX* context, const std::atomic<bool>& stop, std::atomic<long>& failures) {
  long done = 0;
  while (!stop) {
    Client c(port);
    if (!c.StartTls(context) || c.ReadLine().rfind("220", 0) != 0) {
      ++failures;
      continue;
    }
    ++done;
  }
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  std::string dir = "/tmp/kest-bench-tls-" + std::to_string(::getpid());
  kesttest::RunCommand("mkdir -p " + dir);
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  auto made = kesttest::RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                                   key + " -out " + cert + " -days 2 -subj /CN=bench.host 2>&1");
  if (made.status != 0) {
    std::fprintf(stderr, "cannot make a certificate: %s\n", made.output.c_str());
    return 1;
  }
  uint16_t smtpsPort = kesttest::FreePort();
  int result = 0;
  {
    kesttest::KestInstance kest({"serverhostname bench.host", "tcpidletime 600000", "tlscertificate " + cert,
                                 "tlskey " + key, "listen smtps 127.0.0.1:" + std::to_string(smtpsPort)});
    kest.Kestctl("domain add bench.test");
    for (int i = 0; i < kMailboxes; ++i) kest.Kestctl("mailbox add u" + std::to_string(i) + "@bench.test pw");
    std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);  // every handshake a full one

    std::atomic<long> failures{0};
    std::printf("%d sessions, %zu-byte messages, %.0f s per figure\n", kSessions, kMessageSize, seconds);
    double plain = PerSecond(seconds, [&](const auto& stop) { return Messages(kest.smtpPort, nullptr, stop, failures); });
    std::printf("plain text:           %8.0f messages/s\n", plain);
    double tls = PerSecond(seconds, [&](const auto& stop) {
      return Messages(kest.smtpPort, context.get(), stop, failures);
    });
    std::printf("STARTTLS:             %8.0f messages/s\n", tls);
    double plainSessions = PerSecond(seconds, [&](const auto& stop) {
      return Sessions(kest.smtpPort, nullptr, stop, failures);
    });
    double tlsSessions = PerSecond(seconds, [&](const auto& stop) {
      return Sessions(kest.smtpPort, context.get(), stop, failures);
    });
    std::printf("sessions of %d messages, plain text: %6.1f sessions/s (%.1f ms each)\n", kMessagesPerSession,
                plainSessions, 1000.0 * kSessions / plainSessions);
    std::printf("sessions of %d messages, STARTTLS:   %6.1f sessions/s (%.1f ms each): TLS adds %.0f %%\n",
                kMessagesPerSession, tlsSessions, 1000.0 * kSessions / tlsSessions,
                100.0 * (plainSessions / tlsSessions - 1.0));
    double handshakes = PerSecond(seconds, [&](const auto& stop) {
      return Handshakes(smtpsPort, context.get(), stop, failures);
    });
    std::printf("implicit-TLS port:    %8.0f handshakes/s (connect, handshake, greeting, close)\n", handshakes);
    std::printf("failures: %ld\n", failures.load());
    result = failures ? 1 : 0;
  }
  kesttest::RunCommand("rm -rf " + dir);
  return result;
}
