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

#include "bench/smtp/SmtpLoad.h"
#include "mailauth/Dkim.h"
#include "tests/support/KestInstance.h"
#include "tests/support/ScriptedDns.h"

namespace {

constexpr int kMailboxes = 10;

// A 4 KiB message from sender.test, signed with key; dot-stuffed and ended.
std::string SignedMessage(const mailauth::PrivateKey& key) {
  std::string m = "From: Sender <a@sender.test>\r\nTo: user@bench.test\r\nSubject: load\r\n"
                  "Date: Sat, 12 Dec 2026 10:00:00 +0000\r\nMessage-ID: <load@sender.test>\r\n\r\n";
  std::string line(76, 'x');
  while (m.size() + 80 < 4096) m += line + "\r\n";
  std::string signature = mailauth::SignMessage(m, "sender.test", {{"bench", &key}}, 1797000000);
  return signature + m + ".\r\n";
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
        smtpload::Load load;
        load.from = from;
        load.helo = "mx.sender.test";
        load.sender = "a@sender.test";
        smtpload::RunResult r = smtpload::Run(checks ? *on : *off, load, sessions, message, seconds);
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
