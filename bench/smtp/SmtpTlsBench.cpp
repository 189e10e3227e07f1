// SMTP over TLS, beside plain text in the same run: full TLS handshakes per
// second on the implicit-TLS port (connect, handshake, greeting, close),
// messages accepted per second in sessions that start with STARTTLS, next
// to the same load in plain text, and whole sessions of 10 messages (connect,
// EHLO, STARTTLS and EHLO again, 10 messages, QUIT) against the same in
// plain text: what TLS adds to such a session. Each figure at 10 concurrent
// sessions. The machine may be shared: beside each rate stands the server
// child's CPU time per unit, which the load of others does not move, and the
// two session figures are taken in alternating slices, so that a change of
// load falls on both alike.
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
#include <fstream>
#include <sstream>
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

// The CPU time (user and system) a process has used, in milliseconds.
double CpuMs(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int ChildOf(int parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  int child = 0;
  in >> child;
  return child;
}

// What a load did: units done, wall-clock seconds, the server child's CPU.
struct Load {
  long units = 0;
  double seconds = 0;
  double serverCpuMs = 0;
  Load& operator+=(const Load& o) {
    units += o.units;
    seconds += o.seconds;
    serverCpuMs += o.serverCpuMs;
    return *this;
  }
  double PerSecond() const { return units / seconds; }
  double CpuMsEach() const { return serverCpuMs / static_cast<double>(units); }
};

using Body = std::function<long(const std::atomic<bool>&)>;

// Runs body on kSessions threads for the given time.
Load Run(double seconds, int server, const Body& body) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  double cpuBefore = CpuMs(server);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < kSessions; ++s) threads.emplace_back([&] { total += body(stop); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return Load{total.load(), std::chrono::duration<double>(Clock::now() - start).count(), CpuMs(server) - cpuBefore};
}

// Two loads in alternating slices.
constexpr int kSlices = 6;
std::pair<Load, Load> RunSideBySide(double seconds, int server, const Body& first, const Body& second) {
  Load a, b;
  for (int i = 0; i < kSlices; ++i) {
    a += Run(seconds / kSlices, server, first);
    b += Run(seconds / kSlices, server, second);
  }
  return {a, b};
}

void Print(const char* what, const Load& load, const char* unit) {
  std::printf("%-34s %8.1f %s/s, server CPU %6.2f ms each\n", what, load.PerSecond(), unit, load.CpuMsEach());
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

constexpr int kMessagesPerSession = 10;  // as the figures' names say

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
    int server = ChildOf(kest.ParentPid());
    std::printf("%d sessions at a time, %zu-byte messages, %.0f s per figure\n", kSessions, kMessageSize, seconds);
    auto messages = [&](SSL_CTX* tls) {
      return [&, tls](const std::atomic<bool>& stop) { return Messages(kest.smtpPort, tls, stop, failures); };
    };
    auto sessions = [&](SSL_CTX* tls) {
      return [&, tls](const std::atomic<bool>& stop) { return Sessions(kest.smtpPort, tls, stop, failures); };
    };
    auto [plain, tls] = RunSideBySide(seconds, server, messages(nullptr), messages(context.get()));
    Print("long sessions, plain text:", plain, "messages");
    Print("long sessions, STARTTLS:", tls, "messages");
    auto [plainSessions, tlsSessions] = RunSideBySide(seconds, server, sessions(nullptr), sessions(context.get()));
    Print("sessions of 10 messages, plain text:", plainSessions, "sessions");
    Print("sessions of 10 messages, STARTTLS:", tlsSessions, "sessions");
    std::printf("a session over STARTTLS costs %.0f %% more time and %.0f %% more server CPU than in plain text\n",
                100.0 * (plainSessions.PerSecond() / tlsSessions.PerSecond() - 1.0),
                100.0 * (tlsSessions.CpuMsEach() / plainSessions.CpuMsEach() - 1.0));
    Load handshakes = Run(seconds, server, [&](const std::atomic<bool>& stop) {
      return Handshakes(smtpsPort, context.get(), stop, failures);
    });
    Print("implicit-TLS port, full handshakes:", handshakes, "handshakes");
    std::printf("failures: %ld\n", failures.load());
    result = failures ? 1 : 0;
  }
  kesttest::RunCommand("rm -rf " + dir);
  return result;
}
