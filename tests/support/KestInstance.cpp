/*
 * Runs a real server process for end-to-end tests. Each instance copies the programs into a fresh
 * temporary directory, writes a configuration that listens on free loopback ports, forks and execs
 * the server, and waits for a log line before returning. Helpers wrap the control program, read
 * logs, stored messages and queue files, and stop the process on destruction. LineClient is a
 * deadline-bounded TCP reader that the SMTP helpers build on: SendMail runs one transaction, and
 * RunConversation plays scripted steps, matching replies against star patterns and optionally
 * splitting what it sends into small pieces.
 */
#include "tests/support/KestInstance.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kesttest {
namespace {

using Clock = std::chrono::steady_clock;

// Names starting with '.' are skipped, including "." and "..". The list is sorted so logs and
// queue files come back in a stable order. A directory that cannot be opened gives an empty list.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Numbers instances within one process, so two instances started by the same test get distinct
// names.
std::atomic<int> instanceCounter{0};

}  // namespace

namespace {

// Outgoing connections take their local ports from the kernel's range for
// them, so a port from there (what bind(0) hands out) can be given to any
// test's client before the server binds it. Ports are picked at random below
// that range instead, and checked free.
constexpr int kPortsBelowTheRange = 12000;

// Takes the first number in the file, the low end of the outgoing range, such as 32768 from "32768
// 60999". A failed read or a value of 1024 or less falls back to 32768.
int OutgoingRangeStart() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low && low > 1024 ? low : 32768;
}

// Binds a loopback socket to port (0: one the kernel picks) and lets it go:
// the port it had, or 0 when the port is taken.
uint16_t BoundPort(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  // Binding port 0 makes the kernel choose, and getsockname reads that choice back. Any failure
  // yields 0.
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
               getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close(fd);
  return bound ? ntohs(a.sin_port) : 0;
}

// A port found free is free again the moment it is let go, so two tests
// running side by side could pick the same one before either server binds
// it. Every port handed out is claimed by a file
// in a directory all test processes share (kest_instance.py's too); a claim
// older than ten minutes is stale.
constexpr time_t kPortClaimSeconds = 600;

// TMPDIR is used only when set and non-empty. The mkdir result is ignored, because the directory
// usually exists already and every process must land in the same place.
std::string PortClaimDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kest-test-ports";
  mkdir(dir.c_str(), 0777);
  return dir;
}

// A claim file older than 600 seconds is removed first. O_CREAT|O_EXCL then makes creation atomic,
// so only one process wins a port. A false result means someone else holds the claim.
bool Claimed(const std::string& dir, uint16_t port) {
  std::string claim = dir + "/" + std::to_string(port);
  struct stat st {};
  if (stat(claim.c_str(), &st) == 0 && time(nullptr) - st.st_mtime > kPortClaimSeconds) unlink(claim.c_str());
  int fd = open(claim.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

// The range is computed once per process and each thread gets its own generator. With a range
// start of 32768, ports are drawn from 20768 to 32767. After 100 failed tries the result comes
// from BoundPort(0), which is neither claimed nor below the range, and is 0 if even that bind
// fails.
uint16_t FreePort() {
  static const std::string dir = PortClaimDirectory();
  static const int end = OutgoingRangeStart();
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> below(std::max(1025, end - kPortsBelowTheRange), end - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto port = static_cast<uint16_t>(below(random));
    // The bind check comes first, so a claim file is created only for a port that is free right
    // now.
    if (BoundPort(port) != 0 && Claimed(dir, port)) return port;
  }
  return BoundPort(0);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Stderr is merged into the captured output. If popen fails, the default CommandResult is
// returned.
CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = pclose(pipe);
  // A command killed by a signal reports 128 plus the signal number, the convention shells use.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<std::string> WithLoopbackGateway(std::vector<std::string> configLines) {
  bool loopback = false;
  for (const std::string& line : configLines) {
    std::istringstream fields(line);
    std::string key, value;
    fields >> key >> value;
    if (key != "gateway") continue;
    if (value.rfind("127.", 0) != 0) throw std::runtime_error("test gateway off loopback: " + line);
    loopback = true;
  }
  if (!loopback) configLines.push_back("gateway 127.0.0.1");
  return configLines;
}

// Mail authentication checks are turned off unless some line already starts with "mailauthchecks".
// The gateway rule is then applied to the result.
std::vector<std::string> WithTestDefaults(std::vector<std::string> configLines) {
  bool checks = false;
  for (const std::string& line : configLines) checks = checks || line.rfind("mailauthchecks", 0) == 0;
  if (!checks) configLines.push_back("mailauthchecks off");
  return WithLoopbackGateway(std::move(configLines));
}

// The order matters: the programs and directories must exist and the ports must be chosen before
// the configuration naming them is written, and Start needs all of it.
KestInstance::KestInstance(std::vector<std::string> configLines,
                           std::map<std::string, std::string> environment, bool start)
    : environment_(std::move(environment)) {
  char pattern[] = "/tmp/kest-test-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = std::string(pattern) + "/";
  // KEST_RUNTIME_DIR (an installed runtime directory, for benchmarks)
  // overrides the build tree's programs.
  const char* runtime = std::getenv("KEST_RUNTIME_DIR");
  std::string from = runtime ? runtime : KEST_BIN_DIR;
  for (const char* file : {"kest", "kestctl", "libMailBox.so", "libGrumet.so"})
    RunCommand("cp '" + from + "/" + std::string(file) + "' '" + dir_ + "'");
  mkdir((dir_ + "Queue").c_str(), 0755);
  mkdir((dir_ + "logs").c_str(), 0755);
  smtpPort = FreePort();
  pop3Port = FreePort();
  webPort = FreePort();
  // Lines end in CRLF. The caller's lines follow the three listen lines and the log setting.
  std::string config = "; test configuration\r\n";
  config += "listen smtp 127.0.0.1:" + std::to_string(smtpPort) + "\r\n";
  config += "listen pop3 127.0.0.1:" + std::to_string(pop3Port) + "\r\n";
  config += "listen weba 127.0.0.1:" + std::to_string(webPort) + "\r\n";
  config += "logfile logs\r\n";
  for (const std::string& line : WithTestDefaults(std::move(configLines))) config += line + "\r\n";
  WriteFile(dir_ + "kest.cfg", config);
  // emplace leaves any value the caller already supplied for these names untouched.
  environment_.emplace("KEST_DNS_WAIT_MS", kTestDnsWaitMs);
  environment_.emplace("KEST_DNS_LOOPBACK_MX", kTestLoopbackExchangers);
  // A test may pass KEST_INSTANCE itself; empty means "derive the names from
  // the directory", as an installation without it does.
  instance_ = "-test" + std::to_string(getpid()) + "-" + std::to_string(instanceCounter++);
  // try_emplace keeps the caller's KEST_INSTANCE, even an empty one. Only when the caller supplied
  // none is the generated "-test<pid>-<n>" stored, and instance_ takes whichever value ends up in
  // the map.
  instance_ = environment_.try_emplace("KEST_INSTANCE", instance_).first->second;
  // Unlike the entries above, this one is always overwritten, so mailboxes land inside the test
  // directory.
  environment_["KEST_MAILBOX_DIR"] = dir_ + "MailBox";
  if (start) Start();
}

// The server is stopped before its directory goes. The cleanup of /dev/shm is skipped for an empty
// instance name, where the pattern would match every file there.
KestInstance::~KestInstance() {
  Stop();
  if (!std::getenv("KEST_KEEP_TEST_DIRS")) RunCommand("rm -rf '" + dir_ + "'");
  if (!instance_.empty()) RunCommand("rm -f /dev/shm/*" + instance_);
}

// Produces NAME='value' pairs for the env command that Kestctl builds.
std::string KestInstance::Environment() const {
  std::string text;
  for (const auto& [name, value] : environment_) text += name + "='" + value + "' ";
  return text;
}

// In the child, a failed chdir or exec exits with status 127. Stdout and stderr are appended to
// stderr.txt in the instance directory. The parent returns only after the server logs its ready
// line, or after WaitForLog's default limit has passed.
void KestInstance::Start() {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir_.c_str()) != 0) _exit(127);
    for (const auto& [name, value] : environment_) setenv(name.c_str(), value.c_str(), 1);
    int out = open((dir_ + "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(out, 2);
    std::string program = dir_ + "kest";
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  parentPid_ = pid;
  WaitForLog("Child process initialized.");
}

// WNOHANG returns 0 while the child lives. Once it has ended this call reaps it, and later calls
// get -1 and report false.
bool KestInstance::ParentRunning() const {
  if (parentPid_ <= 0) return false;
  return waitpid(parentPid_, nullptr, WNOHANG) == 0;
}

// SIGTERM is tried first, with a check every 50 ms for up to 40 s, before SIGKILL and a blocking
// wait. parentPid_ is then reset, so a second call, such as the destructor's, does nothing.
void KestInstance::Stop() {
  if (parentPid_ <= 0) return;
  kill(parentPid_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(40);
  while (Clock::now() < deadline) {
    if (waitpid(parentPid_, nullptr, WNOHANG) != 0) {  // ended, or already reaped
      parentPid_ = 0;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(parentPid_, SIGKILL);
  waitpid(parentPid_, nullptr, 0);
  parentPid_ = 0;
}

// Every .log file is reread on each call and joined in sorted name order.
std::string KestInstance::LogText() const {
  std::string text;
  for (const std::string& name : ListDir(dir_ + "logs"))
    if (EndsWith(name, ".log")) text += ReadFile(dir_ + "logs/" + name);
  return text;
}

// Matches may overlap, because the search resumes one byte after each hit: "aa" in "aaa" counts 2.
// The do-while checks at least once even with a zero limit.
bool KestInstance::WaitForLog(const std::string& text, std::chrono::milliseconds limit, size_t occurrences) {
  auto deadline = Clock::now() + limit;
  do {
    std::string log = LogText();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    if (count >= occurrences) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < deadline);
  return false;
}

// The command runs in the instance directory with the same environment, so it sees the same
// instance name and mailbox directory as the server.
CommandResult KestInstance::Kestctl(const std::string& arguments) const {
  return RunCommand("cd '" + dir_ + "' && env " + Environment() + " ./kestctl " + arguments);
}

void KestInstance::AddDomain(const std::string& name) const {
  CommandResult r = Kestctl("domain add '" + name + "'");
  if (r.status != 0) throw std::runtime_error("kestctl domain add " + name + ": " + r.output);
}

// A quota is passed only when positive. Any nonzero exit throws with the tool's output.
void KestInstance::AddMailBox(const std::string& address, const std::string& password, int64_t quota) const {
  std::string arguments = "mailbox add '" + address + "' '" + password + "'";
  if (quota > 0) arguments += " --quota " + std::to_string(quota);
  CommandResult r = Kestctl(arguments);
  if (r.status != 0) throw std::runtime_error("kestctl mailbox add " + address + ": " + r.output);
}

// Anything other than a final "250 " reply, including the placeholders for no connection or no
// reply, throws.
void KestInstance::Deliver(const std::string& from, const std::vector<std::string>& to,
                           const std::string& message) const {
  std::string reply = SendMail(smtpPort, from, to, message);
  if (reply.compare(0, 4, "250 ") != 0) throw std::runtime_error("SMTP delivery refused: " + reply);
}

// -ipath makes the domain and user match regardless of case. sort -V orders numbered names
// naturally, so 9 comes before 10, and each file is read whole.
std::vector<std::string> KestInstance::StoredMessages(const std::string& domain, const std::string& user) const {
  std::vector<std::string> messages;
  // Mailbox folders are found without regard to case.
  std::string base = dir_ + "MailBox/";
  std::vector<std::string> found;
  RunCommand("true");
  CommandResult r = RunCommand("find '" + base + "' -ipath '*/" + domain + "/" + user + "/new/*' -type f | sort -V");
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) messages.push_back(ReadFile(line));
  return messages;
}

std::vector<std::string> KestInstance::QueueFiles(const std::string& extension) const {
  std::vector<std::string> names;
  for (const std::string& name : ListDir(dir_ + "Queue"))
    if (EndsWith(name, extension)) names.push_back(name);
  return names;
}

// The socket is bound to the given local address before connecting, so the server sees that
// address as the peer. A failed connect leaves fd_ at -1. TCP_NODELAY stops small writes from
// being merged, which the split sends in RunConversation rely on.
LineClient::LineClient(uint16_t port, const std::string& bindAddress) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr);
  bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
  int on = 1;
  if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

LineClient::~LineClient() { Close(); }

void LineClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Partial sends are continued. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE,
// and on any error the rest is dropped silently.
void LineClient::Send(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Does one poll and at most one recv. It returns false on timeout, and a zero or failed recv sets
// eof_ for good.
bool LineClient::Fill(std::chrono::milliseconds limit) {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char chunk[65536];
  ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

// Returns the line without its CRLF and leaves any bytes after it buffered for the next call. On
// timeout or close it returns "<no reply>".
std::string LineClient::ReadLine(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !Fill(left)) return "<no reply>";
  }
}

// Returns up to n bytes, and fewer if the deadline passes or the peer closes first.
std::string LineClient::ReadBytes(size_t n, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (buffer_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !Fill(left)) break;
  }
  std::string bytes = buffer_.substr(0, std::min(n, buffer_.size()));
  buffer_.erase(0, bytes.size());
  return bytes;
}

// Data arriving while it waits is kept in buffer_, and waiting goes on. Only end of stream returns
// true.
bool LineClient::WaitClosed(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (!Fill(left) && !eof_) {
      if (Clock::now() >= deadline) return false;
    }
  }
  return true;
}

namespace {

// The last line of a (possibly multi-line) reply.
std::string ReadReply(LineClient& client) {
  // A line with '-' at index 3, such as "250-SIZE", is a continuation and is skipped. "<no reply>"
  // has a space there, so a timeout ends the loop.
  std::string line = client.ReadLine();
  while (line.size() > 3 && line[3] == '-') line = client.ReadLine();
  return line;
}

// Each line starting with '.' gets an extra dot, and line endings are kept as given. "a\n.b"
// becomes "a\n..b\r\n.\r\n", and an empty message becomes just ".\r\n".
std::string DotStuffed(const std::string& message) {
  std::string wire;
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find('\n', start);
    end = end == std::string::npos ? message.size() : end + 1;
    if (message[start] == '.') wire += '.';
    wire.append(message, start, end - start);
    start = end;
  }
  if (!wire.empty() && wire.back() != '\n') wire += "\r\n";
  return wire + ".\r\n";
}

}  // namespace

// Stops at the first reply not starting with 2 or 3 and returns it, for example a 550 to RCPT.
// Otherwise it returns the reply to the message data, and the reply to QUIT is read and discarded.
std::string SendMail(uint16_t port, const std::string& from, const std::vector<std::string>& to,
                     const std::string& message) {
  LineClient client(port);
  if (!client.Connected()) return "<could not connect>";
  std::string reply = ReadReply(client);
  if (reply.compare(0, 3, "220") != 0) return reply;
  std::vector<std::string> commands{"HELO test.local", "MAIL FROM:<" + from + ">"};
  for (const std::string& recipient : to) commands.push_back("RCPT TO:<" + recipient + ">");
  commands.push_back("DATA");
  for (const std::string& command : commands) {
    client.Send(command + "\r\n");
    reply = ReadReply(client);
    if (reply.empty() || (reply[0] != '2' && reply[0] != '3')) return reply;
  }
  client.Send(DotStuffed(message));
  reply = ReadReply(client);
  client.Send("QUIT\r\n");
  ReadReply(client);
  return reply;
}

// '*' matches any run of characters, including none, and text without a star must match exactly.
// Each possible split is tried recursively, so "250 *" matches "250 Message received 24 bytes".
bool Matches(const std::string& pattern, const std::string& text) {
  size_t star = pattern.find('*');
  if (star == std::string::npos) return pattern == text;
  std::string head = pattern.substr(0, star);
  if (text.compare(0, head.size(), head) != 0) return false;
  std::string rest = pattern.substr(star + 1);
  for (size_t at = head.size(); at <= text.size(); ++at)
    if (Matches(rest, text.substr(at))) return true;
  return false;
}

// Returns an empty string when every step passes. Otherwise it returns the transcript up to and
// including the failing step.
std::string RunConversation(uint16_t port, const Conversation& conversation, size_t splitAt) {
  LineClient client(port, conversation.from);
  std::string transcript = "conversation: " + conversation.name + "\n";
  if (!client.Connected()) return transcript + "could not connect\n";
  for (const Step& step : conversation.steps) {
    switch (step.kind) {
      case Step::kSend:
      case Step::kSendRaw: {
        // kSend adds CRLF and kSendRaw sends the text as it is. The transcript shows the text
        // without the added CRLF.
        std::string bytes = step.kind == Step::kSend ? step.text + "\r\n" : step.text;
        transcript += "C: " + step.text + "\n";
        if (splitAt == 0) {
          client.Send(bytes);
        } else {
          // A nonzero splitAt sends the bytes in pieces of that size with 2 ms pauses, so the
          // server must reassemble them. With splitAt 3, "HELO x\r\n" goes out as "HEL", "O x" and
          // "\r\n".
          for (size_t at = 0; at < bytes.size(); at += splitAt) {
            client.Send(bytes.substr(at, splitAt));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }
        break;
      }
      case Step::kExpect: {
        std::string line = client.ReadLine();
        transcript += "S: " + line + "\n";
        if (!Matches(step.text, line)) return transcript + "   wanted: " + step.text + "\n";
        break;
      }
      case Step::kClosed:
        transcript += "(closed?)\n";
        if (!client.WaitClosed()) return transcript + "   wanted the server to close the connection\n";
        break;
    }
  }
  return {};
}

}  // namespace kesttest
