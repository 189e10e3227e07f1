// kestctl verbs that control the running server through its parent process:
// the pid file beside the program, signals, and the shared stop flag.
#include <cstdio>
#include <exception>
#include <vector>

#include "core/AddressList.h"
#include "core/Config.h"

#include "core/Parent.h"
#include "core/StopFlag.h"
#include "platform/Clock.h"
#include "platform/Net.h"
#include "platform/Process.h"
#include "tools/Verbs.h"

namespace kestctl {
namespace {

constexpr int kExitNotRunning = 3;
constexpr uint32_t kShutdownWaitMs = 45000;
constexpr uint32_t kPollMs = 100;
constexpr uint32_t kConnectWaitMs = 1000;
// Its configuration file is named after the server program.
constexpr const char* kServerProgram = "kest";
// Long enough for the old child's wind-down and the new child's start.
constexpr uint32_t kRestartWaitMs = 60000;
constexpr const char* kAcceptsText = "accepts connections";
constexpr const char* kRefusesText = "does not accept connections";

int RunningParent() {
  int pid = core::ReadParentPid(platform::ExecutableDir());
  if (pid == 0) std::fprintf(stderr, "kestctl: Kest is not running from %s\n", platform::ExecutableDir().c_str());
  return pid;
}

int Signal(platform::Signal signal, const char* done) {
  int pid = RunningParent();
  if (pid == 0) return kExitNotRunning;
  if (!platform::SendSignal(pid, signal)) {
    std::fprintf(stderr, "kestctl: cannot signal the Kest parent process %d\n", pid);
    return kExitFailure;
  }
  std::printf("%s (parent pid %d)\n", done, pid);
  return kExitOk;
}

// A listen entry with port 0 means the service's standard port, and one on
// 0.0.0.0 is reached through the loopback address.
struct ListenService {
  const char* name;
  const core::TAddressList* list;
  uint16_t standardPort;
  bool tls;  // implicit TLS: listened on only when named
};

platform::SocketAddress Reachable(platform::SocketAddress address, uint16_t standardPort) {
  if (address.Port() == 0) address.SetPort(standardPort);
  if (platform::IsZeroAddress(address.address)) address.address = {127, 0, 0, 1};
  return address;
}

// Reads the configuration from the current directory, as the child does,
// and tries every listen address; true when all accept connections.
bool CheckListeners(bool print) {
  for (core::TAddressList* list :
       {&core::SMTPListenList, &core::POP3ListenList, &core::SMTPSListenList, &core::POP3SListenList})
    list->Clear();
  try {
    core::TConfig config(core::ConfigFileName(platform::ExecutableDir() + kServerProgram), platform::ExecutableDir(),
                         0, [](const std::string&) {});
  } catch (const std::exception& e) {
    if (print) std::printf("listen: %s\n", e.what());
    return false;
  }
  // The web administration's addresses join this table when the program
  // serves it. TLS listen entries are served only with a certificate.
  const bool tls = !core::Settings.tlsCertificate.empty();
  const ListenService services[] = {{"smtp", &core::SMTPListenList, core::kSmtpPort, false},
                                    {"pop3", &core::POP3ListenList, core::kPop3Port, false},
                                    {"smtps", &core::SMTPSListenList, core::kSmtpsPort, true},
                                    {"pop3s", &core::POP3SListenList, core::kPop3sPort, true}};
  bool allAccept = true;
  for (const ListenService& service : services) {
    if (service.tls && !tls) continue;
    std::vector<platform::SocketAddress> addresses;
    for (size_t i = 0; i < service.list->Count(); ++i) addresses.push_back(service.list->Items(i));
    if (addresses.empty() && !service.tls) {
      for (const auto& host : platform::ResolveHost(platform::HostName())) {
        platform::SocketAddress address;
        address.address = host;
        addresses.push_back(address);
      }
    }
    for (const platform::SocketAddress& entry : addresses) {
      const platform::SocketAddress address = Reachable(entry, service.standardPort);
      const bool accepts = platform::AcceptsConnections(address, kConnectWaitMs);
      allAccept = allAccept && accepts;
      if (!print) continue;
      std::printf("%s %s:%u: %s\n", service.name, address.AddressText().c_str(), address.Port(),
                  accepts ? kAcceptsText : kRefusesText);
    }
  }
  return allAccept;
}

// Exits 0 only when the server serves: parent and child run and every
// listen address accepts connections.
int Status(const Arguments&) {
  const std::string dir = platform::ExecutableDir();
  const int parent = core::ReadParentPid(dir);
  if (parent == 0) {
    std::printf("not running: no Kest parent process holds %s%s\n", dir.c_str(), core::kPidFileName);
    return kExitNotRunning;
  }
  std::printf("parent: running (pid %d)\n", parent);
  auto flag = core::StopFlag::OpenExisting();
  const bool toldToStop = flag && flag->Get() != 0;
  const int child = core::ReadLockedPid(dir, core::kChildPidFileName);
  if (child != 0) {
    std::printf("child: running (pid %d)%s\n", child, toldToStop ? ", told to stop" : "");
  } else {
    std::printf("child: %s\n", toldToStop ? "stopped" : "not running");
  }
  const bool listening = CheckListeners(true);
  if (child == 0 || toldToStop || !listening) {
    std::printf("not serving\n");
    return kExitNotRunning;
  }
  std::printf("running: serving\n");
  return kExitOk;
}

// Waits for a new child (another pid holding the child's pid file) whose
// listen addresses all accept connections.
int Restart(const Arguments&) {
  const std::string dir = platform::ExecutableDir();
  const int oldChild = core::ReadLockedPid(dir, core::kChildPidFileName);
  const int result = Signal(platform::Signal::Restart, "restart requested");
  if (result != kExitOk) return result;
  for (uint32_t waited = 0; waited < kRestartWaitMs; waited += kPollMs) {
    const int child = core::ReadLockedPid(dir, core::kChildPidFileName);
    if (child != 0 && child != oldChild && CheckListeners(false)) {
      std::printf("the new child process (pid %d) is up\n", child);
      return kExitOk;
    }
    platform::SleepMs(kPollMs);
  }
  std::printf("the new child process did not come up within %u s\n", kRestartWaitMs / 1000);
  return kExitFailure;
}

int Stop(const Arguments&) { return Signal(platform::Signal::ServiceStop, "stop requested"); }

int Shutdown(const Arguments&) {
  int pid = RunningParent();
  if (pid == 0) return kExitNotRunning;
  if (!platform::SendSignal(pid, platform::Signal::Quit)) {
    std::fprintf(stderr, "kestctl: cannot signal the Kest parent process %d\n", pid);
    return kExitFailure;
  }
  for (uint32_t waited = 0; platform::ProcessExists(pid); waited += kPollMs) {
    if (waited >= kShutdownWaitMs) {
      std::fprintf(stderr, "kestctl: Kest (pid %d) has not ended yet\n", pid);
      return kExitFailure;
    }
    platform::SleepMs(kPollMs);
  }
  std::printf("Kest has shut down\n");
  return kExitOk;
}

const VerbRegistration kProcessVerbs{
    {"", "status", "", "whether the server runs", Status},
    {"", "restart", "", "replace the child process (reads kest.cfg again)", Restart},
    {"", "stop", "", "service stop: the child ends, the parent stays", Stop},
    {"", "shutdown", "", "stop the child and the parent", Shutdown},
};

}  // namespace
}  // namespace kestctl
