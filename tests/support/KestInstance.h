// Runs the real kest program for a test: a private runtime directory with
// copies of the programs and libraries, its own configuration, its own
// store, free loopback ports and its own instance name, so tests can run
// side by side. Also a line client and the conversation runner.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kesttest {

// A free TCP port on 127.0.0.1 (bound and released again).
uint16_t FreePort();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// Runs a command through the shell; returns its exit status and output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult RunCommand(const std::string& command);

// The configuration lines of a test with a loopback DNS server: a
// "gateway 127.0.0.1" line is added unless one of the lines already names a
// loopback gateway; a gateway line off loopback throws, so no test can send
// a DNS question off the machine.
std::vector<std::string> WithLoopbackGateway(std::vector<std::string> configLines);
// The same, and "mailauthchecks off" unless a line sets it: the sender
// checks of incoming mail ask DNS for every message from a peer that may
// not relay, so only the tests of mail authentication turn them on (with a
// DNS server that publishes what they need).
std::vector<std::string> WithTestDefaults(std::vector<std::string> configLines);

// The environment of every instance also shortens the wait for a DNS answer
// (KEST_DNS_WAIT_MS) unless the test sets it.
inline constexpr char kTestDnsWaitMs[] = "200";
// Test zones hold loopback addresses only: DNS may route to them.
inline constexpr char kTestLoopbackExchangers[] = "1";

class KestInstance {
 public:
  // configLines are added after the listen lines for the chosen ports
  // (smtp, pop3, weba on 127.0.0.1) and "logfile logs"; see
  // WithTestDefaults.
  explicit KestInstance(std::vector<std::string> configLines = {},
                        std::map<std::string, std::string> environment = {}, bool start = true);
  ~KestInstance();
  KestInstance(const KestInstance&) = delete;
  KestInstance& operator=(const KestInstance&) = delete;

  void Start();
  // Waits until the log holds text (true) or the time passes (false).
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15),
                  size_t occurrences = 1);
  void Stop();  // kestctl shutdown and wait
  int ParentPid() const { return parentPid_; }
  bool ParentRunning() const;

  const std::string& Dir() const { return dir_; }
  std::string LogText() const;  // today's log file(s) concatenated
  std::string Environment() const;  // "VAR=value ..." for shell commands
  CommandResult Kestctl(const std::string& arguments) const;
  // The kestctl set-up verbs; each throws when kestctl reports a failure.
  void AddDomain(const std::string& name) const;
  void AddMailBox(const std::string& address, const std::string& password, int64_t quota = 0) const;
  // Delivers one message over SMTP (see SendMail); throws unless accepted.
  void Deliver(const std::string& from, const std::vector<std::string>& to, const std::string& message) const;
  // Files in a mailbox's new/ folder, read whole, oldest first.
  std::vector<std::string> StoredMessages(const std::string& domain, const std::string& user) const;
  std::vector<std::string> QueueFiles(const std::string& extension) const;

  uint16_t smtpPort = 0, pop3Port = 0, webPort = 0;

 private:
  std::string dir_;
  std::string instance_;
  std::map<std::string, std::string> environment_;
  int parentPid_ = 0;
};

// A blocking loopback client for line protocols.
class LineClient {
 public:
  // Connects from bindAddress (127.0.0.1 or 127.0.0.2 for an outside client).
  LineClient(uint16_t port, const std::string& bindAddress = "127.0.0.1");
  ~LineClient();
  bool Connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  // The next line without CR LF; empty and closed() after end of stream or
  // a time-out.
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads exactly n bytes (or what arrives before the time-out).
  std::string ReadBytes(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // True when the server closed the connection within the time.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Close();

 private:
  bool Fill(std::chrono::milliseconds limit);
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// One SMTP transaction from 127.0.0.1: HELO, MAIL FROM, RCPT TO for each
// recipient, DATA with the message dot-stuffed, QUIT. Returns the reply to
// the message's end ("250 ..."), or the first reply that refused a step.
std::string SendMail(uint16_t port, const std::string& from, const std::vector<std::string>& to,
                     const std::string& message);

// One row of a conversation: a line the client sends, or a reply it expects
// ("*" matches any run of characters).
struct Step {
  enum Kind { kSend, kExpect, kSendRaw, kClosed } kind;
  std::string text;
};
inline Step C(std::string text) { return {Step::kSend, std::move(text)}; }
inline Step S(std::string pattern) { return {Step::kExpect, std::move(pattern)}; }
inline Step Raw(std::string bytes) { return {Step::kSendRaw, std::move(bytes)}; }
inline Step Closed() { return {Step::kClosed, {}}; }

bool Matches(const std::string& pattern, const std::string& text);

struct Conversation {
  std::string name;
  std::vector<Step> steps;
  std::string from = "127.0.0.1";
};

// Plays the rows against the server; on a mismatch returns the transcript
// with what came and what was wanted, else an empty text. splitAt > 0 sends
// every line in pieces of that many bytes.
std::string RunConversation(uint16_t port, const Conversation& conversation, size_t splitAt = 0);

}  // namespace kesttest
