// SMTP load generator: many concurrent sessions over loopback, each sending
// messages back to back to hosted mailboxes. Reports messages accepted per
// second, the 50th/99th percentile time from the end of DATA to the 250
// reply, the server's CPU time per message, and the server's resident
// memory and CPU use with 1,000 idle connections open.
//
//   KEST_RUNTIME_DIR=<installed runtime dir> bench_smtp [seconds-per-run]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/smtp/SmtpLoad.h"
#include "tests/support/KestInstance.h"

namespace {

using smtpload::ChildPid;
using smtpload::CpuSeconds;
constexpr int kMailboxes = 10;

long ResidentKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

std::string MakeMessage(size_t size) {
  std::string m = "From: bench@load.test\r\nTo: user@bench.test\r\nSubject: load\r\n\r\n";
  std::string line(76, 'x');
  while (m.size() + 80 < size) m += line + "\r\n";
  return m + ".\r\n";
}

void IdleConnections(kesttest::KestInstance& kest) {
  int child = ChildPid(kest.ParentPid());
  long before = ResidentKb(child);
  std::vector<std::unique_ptr<kesttest::LineClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<kesttest::LineClient>(kest.smtpPort));
    idle.back()->ReadLine();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double cpu = CpuSeconds(child);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  double idleCpu = CpuSeconds(child) - cpu;
  std::printf("1000 idle connections: resident %ld KB (before %ld KB), CPU %.3f s over 5 s idle\n",
              ResidentKb(child), before, idleCpu);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  kesttest::KestInstance kest({"serverhostname bench.host", "tcpidletime 600000"});
  kest.Kestctl("domain add bench.test");
  for (int i = 0; i < kMailboxes; ++i) kest.Kestctl("mailbox add u" + std::to_string(i) + "@bench.test pw");
  std::printf("%-8s %-9s %10s %10s %10s %14s %s\n", "size", "sessions", "msgs/s", "p50 ms", "p99 ms",
              "cpu ms/msg", "failures");
  for (size_t size : {4096u, 65536u})
    for (int sessions : {1, 10, 50}) {
      smtpload::RunResult r = smtpload::Run(kest, smtpload::Load{}, sessions, MakeMessage(size), seconds);
      std::printf("%-8zu %-9d %10.0f %10.2f %10.2f %14.3f %ld\n", size, sessions,
                  static_cast<double>(r.messages) / r.seconds, r.p50Ms, r.p99Ms, r.cpuPerMessageMs, r.failures);
      std::fflush(stdout);
    }
  IdleConnections(kest);
  return 0;
}
