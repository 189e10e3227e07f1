// Receiving speed with the sender checks on and off, side by side in one
// run: two kest instances, one with "mailauthchecks on" (SPF, DKIM, DMARC),
// one with them off, each fed by the same load generator from an outside
// loopback address, with a scripted DNS server on loopback that answers at
// once. Every message is DKIM-signed (rsa-sha256, 2048 bits) by a domain
// whose SPF passes and whose DMARC policy is reject, so the checked run
// does all of the work a real sender's mail costs: SPF, one signature,
// DMARC, the Authentication-Results line. The resolver keeps answers by
// their TTL, as in service, so the cost measured is the server's own.
//
// Reports messages per second, the 50th/99th percentile time from the end
// of DATA to the 250, and the server child's CPU time per message; the
// difference of the CPU times is the cost of the checks per message.
//
//   <build>/bin/bench_mailauth [seconds-per-run]
#include <unistd.h>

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

#include "mailauth/Dkim.h"
#include "tests/support/KestInstance.h"
#include "tests/support/ScriptedDns.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMailboxes = 10;

int ChildPid(int parentPid) {
  auto r = kesttest::RunCommand("pgrep -P " + std::to_string(parentPid));
  return std::atoi(r.output.c_str());
}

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

// A 4 KiB message from sender.test, signed with key; dot-stuffed and ended.
std::string SignedMessage(const mailauth::PrivateKey& key) {
  std::string m = "From: Sender <a@sender.test>\r\nTo: user@bench.test\r\nSubject: load\r\n"
                  "Date: Sat, 12 Dec 2026 10:00:00 +0000\r\nMessage-ID: <load@sender.test>\r\n\r\n";
  std::string line(76, 'x');
  while (m.size() + 80 < 4096) m += line + "\r\n";
  std::string signature = mailauth::SignMessage(m, "sender.test", {{"bench", &key}}, 1797000000);
  return signature + m + ".\r\n";
}

struct RunResult {
  long messages = 0;
  double seconds = 0;
  double p50Ms = 0, p99Ms = 0;
  double cpuPerMessageMs = 0;
  long failures = 0;
};

RunResult Run(kesttest::KestInstance& kest, const std::string& from, int sessions, const std::string& message,
              double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(sessions));
  int child = ChildPid(kest.ParentPid());
  double cpuBefore = CpuSeconds(child);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < sessions; ++s)
    threads.emplace_back([&, s] {
      kesttest::LineClient c(kest.smtpPort, from);
      c.ReadLine();
      c.Send("HELO mx.sender.test\r\n");
      c.ReadLine();
      for (long n = 0; !stop; ++n) {
        std::string to = "u" + std::to_string((s + n) % kMailboxes) + "@bench.test";
        c.Send("MAIL FROM:<a@sender.test>\r\nRCPT TO:<" + to + ">\r\nDATA\r\n");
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

std::unique_ptr<kesttest::KestInstance> Instance(const std::string& dns, bool checks) {
  auto kest = std::make_unique<kesttest::KestInstance>(std::vector<std::string>{
      "serverhostname bench.host", "tcpidletime 600000", "gateway " + dns,
      checks ? "mailauthchecks on" : "mailauthchecks off"});
  kest->Kestctl("domain add bench.test");
  for (int i = 0; i < kMailboxes; ++i) kest->Kestctl("mailbox add u" + std::to_string(i) + "@bench.test pw");
  return kest;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  int pid = static_cast<int>(getpid());
  uint8_t net = static_cast<uint8_t>(150 + pid % 40);
  std::string dnsAddress = "127.0." + std::to_string(net) + ".53";
  std::string from = "127.0." + std::to_string(net) + ".77";
  auto key = mailauth::PrivateKey::Generate(mailauth::KeyType::kRsa);
  std::string record = "v=DKIM1; k=rsa; p=" + key->PublicKeyText();
  dnstest::ScriptedDnsServer dns({127, 0, net, 53},
                                 R"({"zone": "test", "records": [
      ["sender.test", "TXT", "v=spf1 ip4:)" + from + R"( -all"],
      ["_dmarc.sender.test", "TXT", "v=DMARC1; p=reject"],
      ["bench._domainkey.sender.test", "TXT", ")" + record + R"("]]})",
                                 53);
  if (!dns.Ready()) {
    std::fprintf(stderr, "the scripted DNS server did not start on %s:53\n", dnsAddress.c_str());
    return 1;
  }
  std::string message = SignedMessage(*key);
  auto on = Instance(dnsAddress, true);
  auto off = Instance(dnsAddress, false);
  std::printf("4 KiB messages, DKIM-signed (rsa-sha256), SPF pass, DMARC p=reject, from %s\n", from.c_str());
  std::printf("%-7s %-9s %10s %10s %10s %14s %s\n", "checks", "sessions", "msgs/s", "p50 ms", "p99 ms",
              "cpu ms/msg", "failures");
  for (int sessions : {1, 10})
    for (int round = 0; round < 2; ++round)
      for (bool checks : {true, false}) {
        RunResult r = Run(checks ? *on : *off, from, sessions, message, seconds);
        std::printf("%-7s %-9d %10.0f %10.2f %10.2f %14.3f %ld\n", checks ? "on" : "off", sessions,
                    static_cast<double>(r.messages) / r.seconds, r.p50Ms, r.p99Ms, r.cpuPerMessageMs, r.failures);
        std::fflush(stdout);
      }
  std::string log = on->LogText();
  std::printf("checked messages passing SPF, DKIM and DMARC: %zu\n",
              [&] {
                size_t n = 0;
                for (size_t at = 0; (at = log.find("spf=pass dkim=pass dmarc=pass", at)) != std::string::npos; ++at) ++n;
                return n;
              }());
  return 0;
}
