// Outbound queue drain: 1,000 queued 4 KB messages for one remote domain
// delivered by the queue thread to a loopback SMTP receiver, alone and with
// 100, 1,000 and 5,000 entries for other domains waiting in the queue (not
// due, as after a failed attempt). Reports messages per second, the time
// per delivered message and the queue thread's CPU time per message for
// each; then the thread's CPU time while 2,000 entries wait and nothing is
// due (what a large queue costs between its attempts).
//
//   bench_queue [messages]
#include <stdlib.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/queue/BenchSupport.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "mailbox/MailBoxAdmin.h"
#include "platform/Clock.h"
#include "queue/MailThread.h"
#include "queue/QueueFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr char kReceiver[] = "127.0.27.1";
constexpr uint16_t kPort = 2525;

struct Result {
  double seconds = 0;
  double cpu = 0;
  size_t delivered = 0;
  size_t connections = 0;
};

double ThreadCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Result Run(size_t messages, size_t others) {
  std::string dir = benchsupport::FreshProgramDir("kest-bench-queue");
  FILE* routes = std::fopen((dir + "StaticRoutes.txt").c_str(), "w");
  std::fprintf(routes, "remote.test %s\n", kReceiver);
  std::fclose(routes);
  std::string body = benchsupport::Message4K();
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  for (size_t i = 0; i < others; ++i) {
    queue::QueueMessageFromBuffer("x@undeliverable" + std::to_string(i) + ".test", "a@local.test", {}, bytes);
  }
  // The other domains' entries wait, as after a failed attempt.
  queue::QueueSearch search;
  while (auto entry = search.Next()) {
    entry->Record.NextRetry = platform::NowDateTime() + 0.5;
    queue::WriteQueueEntry(entry->Name, entry->Record);
  }
  for (size_t i = 0; i < messages; ++i) queue::QueueMessageFromBuffer("r" + std::to_string(i) + "@remote.test", "a@local.test", {}, bytes);

  benchsupport::SmtpSink receiver(kReceiver, kPort);
  Result result;
  auto start = std::chrono::steady_clock::now();
  {
    queue::MailThreadOptions options;
    options.programDir = dir;
    options.port = kPort;
    options.dnsServer = dns::Address4{127, 0, 27, 99};
    options.handOff = false;
    queue::MailThread thread(options);
    double cpu = ThreadCpuSeconds();
    auto limit = start + std::chrono::seconds(300);
    while (receiver.messages < messages && std::chrono::steady_clock::now() < limit) thread.Pass(10);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.cpu = ThreadCpuSeconds() - cpu;
  }
  result.delivered = receiver.messages;
  result.connections = receiver.connections;
  mailbox::admin::ResetStore();
  fs::remove_all(dir);
  return result;
}

// The queue thread's CPU time over some seconds while 2,000 entries wait
// for their next attempt.
double WaitingCpu(size_t entries, int seconds) {
  std::string dir = benchsupport::FreshProgramDir("kest-bench-queue-idle");
  std::string body = benchsupport::Message4K();
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  for (size_t i = 0; i < entries; ++i)
    queue::QueueMessageFromBuffer("x@waiting" + std::to_string(i % 50) + ".test", "a@local.test", {}, bytes);
  queue::QueueSearch search;
  while (auto entry = search.Next()) {
    entry->Record.NextRetry = platform::NowDateTime() + 0.5;
    queue::WriteQueueEntry(entry->Name, entry->Record);
  }
  queue::MailThreadOptions options;
  options.programDir = dir;
  options.dnsServer = dns::Address4{127, 0, 27, 99};
  options.handOff = false;
  double cpu = 0;
  {
    queue::MailThread thread(options);
    thread.Pass(10);  // the start: the index read
    cpu = ThreadCpuSeconds();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) thread.Pass(1000);
    cpu = ThreadCpuSeconds() - cpu;
  }
  mailbox::admin::ResetStore();
  fs::remove_all(dir);
  return cpu;
}

}  // namespace

int main(int argc, char** argv) {
  size_t messages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  std::printf("%zu queued 4 KB messages for one domain, drained to a loopback receiver\n", messages);
  for (size_t others : {0, 100, 1000, 5000}) {
    Result r = Run(messages, others);
    std::printf("  %5zu other entries: %zu delivered over %zu connection(s) in %.3f s: %.0f messages/s, %.3f ms per "
                "message, queue thread CPU %.1f us per message\n",
                others, r.delivered, r.connections, r.seconds, r.delivered / r.seconds, 1000.0 * r.seconds / r.delivered,
                1e6 * r.cpu / r.delivered);
  }
  constexpr size_t kWaiting = 2000;
  constexpr int kSeconds = 20;
  double cpu = WaitingCpu(kWaiting, kSeconds);
  std::printf("%zu entries waiting, none due: queue thread CPU %.3f ms in %d s (%.4f%% of a core)\n", kWaiting,
              1000.0 * cpu, kSeconds, 100.0 * cpu / kSeconds);
  return 0;
}
