// Cost of administering one mailbox as the store grows: with 10 and with
// 10,000 mailboxes in the domain, the median time of
//   - "kestctl mailbox add" and "kestctl mailbox passwd", each a whole
//     process (the store opened, the change made, the process ended);
//   - creating a mailbox with its password and quota, changing it and
//     deleting it in a running process, as the web administration does
//     (CreateMailBox, SetMailBoxInfo, RemoveMailBox);
//   - reading one page (50) of the mailbox list with its usage figures.
//   bench_mailbox_admin [directory]   (default: a new directory under $TMPDIR)
// Every change is a committed transaction flushed to disk, so the figures
// include the file system's flush.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mailbox/MailBox.h"
#include "mailbox/MailBoxAdmin.h"
#include "mailbox/MailBoxUsage.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
constexpr int kSmall = 10;
constexpr int kLarge = 10000;
constexpr int32_t kPage = 50;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "failed: %s\n", what);
  std::exit(1);
}

double Median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Median of kRounds runs of step(round).
double Time(const std::function<void(int)>& step) {
  std::vector<double> times;
  for (int round = 0; round < kRounds; ++round) {
    Clock::time_point start = Clock::now();
    step(round);
    times.push_back(Ms(Clock::now() - start));
  }
  return Median(times);
}

std::string Kestctl(const std::string& arguments) {
  return "'" + std::string(KEST_BIN_DIR) + "/kestctl' " + arguments + " >/dev/null";
}

void Grow(int count) {
  int32_t domain = DomainNameToIndex("big.test");
  for (int m = GetMailBoxCount(domain); m < count; ++m)
    Check(mailbox::admin::AddMailBox("user" + std::to_string(m) + "@big.test", "pw", 0, "alias" + std::to_string(m)) ==
              mailbox::admin::Result::kOk,
          "grow");
}

void Report(int count) {
  Grow(count);
  int32_t domain = DomainNameToIndex("big.test");
  std::printf("%6d mailboxes:", GetMailBoxCount(domain));
  // The store is opened again, as the server opens it, after kestctl's changes.
  Check(mailbox::admin::ResetStore() == mailbox::admin::Result::kOk, "reset");
  double add = Time([&](int r) {
    Check(std::system(Kestctl("mailbox add k" + std::to_string(count) + "x" + std::to_string(r) + "@big.test pw").c_str()) == 0,
          "kestctl add");
  });
  double passwd = Time([&](int r) {
    Check(std::system(Kestctl("mailbox passwd user1@big.test pw" + std::to_string(r)).c_str()) == 0, "kestctl passwd");
  });
  domain = DomainNameToIndex("big.test");
  char password[] = "secret";
  double create = Time([&](int r) {
    std::string name = "w" + std::to_string(count) + "x" + std::to_string(r);
    int32_t handle = CreateMailBox(domain, name.c_str());
    Check(handle > 1000, "CreateMailBox");
    CloseMailBox(handle);
    MailBoxInfo info{};
    info.Size = sizeof info;
    info.Password = password;
    info.PasswordSize = sizeof password;
    info.Quota = 50000000;
    Check(SetMailBoxInfo(domain, MailBoxNameToIndex(domain, name.c_str()), &info, 8) == 0, "SetMailBoxInfo");
  });
  double change = Time([&](int r) {
    MailBoxInfo info{};
    info.Size = sizeof info;
    info.Quota = 1000 + r;
    Check(SetMailBoxInfo(domain, MailBoxNameToIndex(domain, "user2"), &info, 8) == 0, "change");
  });
  double remove = Time([&](int r) {
    std::string name = "w" + std::to_string(count) + "x" + std::to_string(r);
    Check(RemoveMailBox(domain, name.c_str()) == 0, "RemoveMailBox");
  });
  double page = Time([&](int r) {
    int32_t first = (r * 997) % std::max(1, GetMailBoxCount(domain) - kPage);
    char name[512];
    for (int32_t i = first; i < first + kPage && i < GetMailBoxCount(domain); ++i) {
      MailBoxInfo info{};
      info.Size = sizeof info;
      info.Name = name;
      info.NameSize = sizeof name;
      GetMailBoxInfo(domain, i, &info, 8);
    }
    int64_t sizes[kPage];
    int32_t counts[kPage];
    GetMailBoxUsage(domain, first, kPage, sizes, counts);
  });
  std::printf("  kestctl add %6.2f ms  kestctl passwd %6.2f ms  create+set %6.2f ms  change %6.2f ms  "
              "remove %6.2f ms  list page %6.3f ms\n",
              add, passwd, create, change, remove, page);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  if (argc > 1) {
    dir = fs::path(argv[1]) / "kest-admin-bench";
  } else {
    std::string pattern = (fs::temp_directory_path() / "kest-admin-bench-XXXXXX").string();
    Check(::mkdtemp(pattern.data()) != nullptr, "temporary directory");
    dir = pattern;
  }
  ::setenv("KEST_MAILBOX_DIR", (dir / "store").c_str(), 1);
  Check(mailbox::admin::AddDomain("big.test") == mailbox::admin::Result::kOk, "domain");
  std::printf("median of %d runs each; kestctl runs as a process of its own\n", kRounds);
  Report(kSmall);
  Report(kLarge);
  mailbox::admin::ResetStore();
  fs::remove_all(dir);
  return 0;
}
