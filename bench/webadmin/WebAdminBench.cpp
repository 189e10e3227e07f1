// Builds the domain list (100 domains), the page of a domain with 10,000
// mailboxes (its first page, a later page and a search) and the queue page
// with 5,000 entries (first page and a search) from the shipped page files,
// against the real store and a real queue directory, and prints pages per
// second, the median, the 95th percentile and the slowest build of each.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/Paths.h"
#include "mailbox/MailBox.h"
#include "mailbox/MailBoxAdmin.h"
#include "queue/QueueFiles.h"
#include "webadmin/Templates.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDomains = 100;
constexpr int kMailBoxes = 10000;
constexpr int kQueueEntries = 5000;
constexpr double kPageLimitMs = 50;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "set-up failed: %s\n", what);
  std::exit(1);
}

void FillStore() {
  Clock::time_point start = Clock::now();
  for (int d = 0; d < kDomains; ++d)
    Check(mailbox::admin::AddDomain("domain" + std::to_string(d) + ".test") == mailbox::admin::Result::kOk, "domain");
  for (int m = 0; m < kMailBoxes; ++m)
    Check(mailbox::admin::AddMailBox("user" + std::to_string(m) + "@domain0.test", "pw", 50000000, "a" + std::to_string(m)) ==
              mailbox::admin::Result::kOk,
          "mailbox");
  std::printf("set-up: %d domains, %d mailboxes in %.1f s\n", kDomains, kMailBoxes, Ms(Clock::now() - start) / 1000);
}

// Entries written as the queue writes them, without a sync per entry.
void FillQueue(const fs::path& queueDir) {
  std::string body(2000, 'x');
  queue::QueueRecord record;
  record.Source.Set("sender@example.org");
  record.LastError.Set("421 Service not available, try again later");
  record.RetryCount = 3;
  queue::QueueRecordBytes bytes;
  for (int i = 0; i < kQueueEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Que%08X", i);
    record.Destination.Set("rcpt" + std::to_string(i) + "@far.test");
    record.DateSent = 46000 + i / 1440.0;
    record.NextRetry = 50000 + i;
    queue::EncodeQueueRecord(record, bytes);
    std::ofstream(queueDir / (std::string(name) + ".tmp"), std::ios::binary) << body;
    std::ofstream(queueDir / (std::string(name) + ".tmi"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

// Builds the page until at least minSeconds have passed; prints the rate
// and returns the time 95 of 100 builds stay within (the slowest single
// build on a shared machine says more about the other work on it).
double Measure(const char* label, const std::string& page, const std::string& domain, double minSeconds,
               webadmin::ListQuery list = {}) {
  webadmin::PageContext context;
  context.list = list;
  std::vector<double> times;
  size_t bytes = 0;
  Clock::time_point start = Clock::now();
  while (Ms(Clock::now() - start) < minSeconds * 1000 || times.size() < 5) {
    Clock::time_point t = Clock::now();
    bytes = webadmin::ExpandTemplate(page, domain, "", webadmin::TemplateItem{}, context).size();
    times.push_back(Ms(Clock::now() - t));
  }
  double total = 0;
  for (double ms : times) total += ms;
  std::sort(times.begin(), times.end());
  double p95 = times[times.size() * 95 / 100];
  std::printf("%-44s %8.1f pages/s  median %7.2f ms  95%% %7.2f ms  slowest %7.2f ms  (%zu pages of %zu bytes)\n",
              label, times.size() / (total / 1000), times[times.size() / 2], p95, times.back(), times.size(), bytes);
  return p95;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "kest-webbench-XXXXXX").string();
  Check(::mkdtemp(pattern.data()) != nullptr, "temporary directory");
  fs::path dir = pattern;
  ::setenv("KEST_MAILBOX_DIR", (dir / "store").c_str(), 1);
  Check(mailbox::admin::ResetStore() == mailbox::admin::Result::kOk, "store");
  fs::copy(fs::path(KEST_SOURCE_DIR) / "HTML", dir / "HTML", fs::copy_options::recursive);
  fs::create_directories(dir / "Queue");
  core::SetProgramDir(dir.string() + "/");
  FillStore();
  FillQueue(dir / "Queue");

  Measure("domain list (100 domains)", ReadFile(dir / "HTML/index.html"), "", 3);
  std::string domainPage = ReadFile(dir / "HTML/Domain/index.html"), queuePage = ReadFile(dir / "HTML/queue.html");
  double worst = 0;
  worst = std::max(worst, Measure("mailbox list (10,000), first page", domainPage, "domain0.test", 5));
  worst = std::max(worst, Measure("mailbox list (10,000), page 150", domainPage, "domain0.test", 3, {"", 150}));
  worst = std::max(worst, Measure("mailbox list (10,000), search \"user99\"", domainPage, "domain0.test", 3, {"user99", 1}));
  worst = std::max(worst, Measure("queue (5,000 entries), first page", queuePage, "", 5));
  worst = std::max(worst, Measure("queue (5,000 entries), search \"rcpt42\"", queuePage, "", 3, {"rcpt42", 1}));
  std::printf("95%% of the builds of the slowest page within %.2f ms: %s the %.0f ms limit\n", worst,
              worst < kPageLimitMs ? "within" : "OVER", kPageLimitMs);

  mailbox::admin::ResetStore();
  fs::remove_all(dir);
  return worst < kPageLimitMs ? 0 : 1;
}
