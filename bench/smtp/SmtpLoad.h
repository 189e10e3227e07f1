// The SMTP load of the receiving benchmarks: sessions that send messages
// back to back to hosted mailboxes, with the time from the end of DATA to
// the 250 reply and the server child's CPU time per message.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/KestInstance.h"

namespace smtpload {

// pgrep -P prints the parent's children one per line; atoi keeps the first, and empty output gives
// 0.
inline int ChildPid(int parentPid) {
  auto r = kesttest::RunCommand("pgrep -P " + std::to_string(parentPid));
  return std::atoi(r.output.c_str());
}

// User plus system CPU time of a process, in seconds.
inline double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  // Fields are read after the last ')' because the command name in parentheses may contain spaces;
  // the text after ") " is field 3, so the count lands on utime at 14 and stime at 15.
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
  // Ticks are turned into seconds: 250 + 50 ticks at 100 ticks per second give 3.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Who sends, and to which mailboxes (u0 .. u<mailboxes - 1> @ domain).
struct Load {
  std::string from = "127.0.0.1";  // the client's address
  std::string helo = "bench";
  std::string sender = "bench@load.test";
  std::string domain = "bench.test";
  // Used as a modulus when choosing recipients, so it must be above zero.
  int mailboxes = 10;
};

struct RunResult {
  long messages = 0;
  double seconds = 0;
  double p50Ms = 0, p99Ms = 0;
  double cpuPerMessageMs = 0;
  long failures = 0;
};

// message: dot-stuffed, with its final "." line.
inline RunResult Run(kesttest::KestInstance& kest, const Load& load, int sessions, const std::string& message,
                     double seconds) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  // One vector per session lets threads record without locking; they are merged only after all
  // joins.
  std::vector<std::vector<double>> latencies(static_cast<size_t>(sessions));
  int child = ChildPid(kest.ParentPid());
  double cpuBefore = CpuSeconds(child);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < sessions; ++s)
    threads.emplace_back([&, s] {
      kesttest::LineClient c(kest.smtpPort, load.from);
      c.ReadLine();
      c.Send("HELO " + load.helo + "\r\n");
      c.ReadLine();
      for (long n = 0; !stop; ++n) {
        // Sessions start at different mailboxes and step through them: with 10 mailboxes session 3
        // sends to u3, u4, and so on.
        std::string to = "u" + std::to_string((s + n) % load.mailboxes) + "@" + load.domain;
        c.Send("MAIL FROM:<" + load.sender + ">\r\nRCPT TO:<" + to + ">\r\nDATA\r\n");
        bool ok = c.ReadLine().rfind("250", 0) == 0;
        // Each reply is read before ok is combined, so all three are consumed even after a
        // failure.
        ok = c.ReadLine().rfind("250", 0) == 0 && ok;
        ok = c.ReadLine().rfind("354", 0) == 0 && ok;
        // The latency clock starts before the message is sent, so it includes transmitting the
        // body.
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
  // stop is checked only between messages, so each thread finishes its current message first and
  // r.seconds, taken after the joins, covers that.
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
    // Percentiles are taken by index into the sorted list: with 200 samples p50 is index 100 and
    // p99 index 198.
    r.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  // With no messages the CPU figure is 0 instead of a division by zero.
  r.cpuPerMessageMs = r.messages ? (CpuSeconds(child) - cpuBefore) * 1000.0 / static_cast<double>(r.messages) : 0;
  r.failures = failures;
  return r;
}

}  // namespace smtpload
