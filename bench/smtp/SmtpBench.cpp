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

#include "tests/support/KestInstance.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMailboxes = 10;

int ChildPid(int parentPid) {
  auto r = kesttest::RunCommand("pgrep -P " + std::to_string(parentPid));
  return std::atoi(r.output.c_str());
}

// User plus system CPU time of a process, in seconds.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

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

struct RunResult {
  long messages = 0;
  double seconds = 0;
  double p50Ms = 0, p99Ms = 0;
  double cpuPerMessageMs = 0;
  long failures = 0;
};

RunResult Run(kesttest::KestInstance& kest, int sessions, size_t messageSize, double seconds) {
  std::string message = MakeMessage(messageSize);
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(sessions));
  int child = ChildPid(kest.ParentPid());
  double cpuBefore = CpuSeconds(child);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < sessions; ++s)
    threads.emplace_back([&, s] {
      kesttest::LineClient c(kest.smtpPort);
      c.ReadLine();
      c.Send("HELO bench\r\n");
      c.ReadLine();
      for (long n = 0; !stop; ++n) {
        std::string to = "u" + std::to_string((s + n) % kMailboxes) + "@bench.test";
        c.Send("MAIL FROM:<bench@load.test>\r\nRCPT TO:<" + to + ">\r\nDATA\r\n");
        bool ok = c.ReadLine().rfind("250", 0) == 0;
        ok = c.ReadLine().rfind("250", 0) == 0 && ok;
        ok = c.ReadLine().rfind("354", 0) == 0 && ok;
        auto sent = Clock::now();
        c.Send(message);
        std::string reply = c.ReadLine(std::chrono::seconds(30));
        auto done = Clock::now();
        if (!ok || reply.rfind("250", 0) != 0) {
          ++failures;
          return;
        }
        latencies[static_cast<size_t>(s)].push_back(std::chrono::duration<double, std::milli>(done - sent).count());
      }
      c.Send("QUIT\r\n");
      c.ReadLine();
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  RunResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  r.messages = static_cast<long>(all.size());
  if (!all.empty()) {
    r.p50Ms = all[all.size() / 2];
    r.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  r.cpuPerMessageMs = r.messages ? (CpuSeconds(child) - cpuBefore) * 1000.0 / static_cast<double>(r.messages) : 0;
  r.failures = failures;
  return r;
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
      RunResult r = Run(kest, sessions, size, seconds);
      std::printf("%-8zu %-9d %10.0f %10.2f %10.2f %14.3f %ld\n", size, sessions,
                  static_cast<double>(r.messages) / r.seconds, r.p50Ms, r.p99Ms, r.cpuPerMessageMs, r.failures);
      std::fflush(stdout);
    }
  IdleConnections(kest);
  return 0;
}
