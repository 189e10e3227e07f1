// kestctl verbs on the queue directory beside the program: list, show,
// delete and release entries. The running queue thread notices every
// change to the directory, so a released entry is attempted at once.
#include <cstdio>
#include <optional>
#include <string>

#include "core/Paths.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "queue/QueueFiles.h"
#include "tools/Verbs.h"

namespace kestctl {
namespace {

// Points the program directory at the executable's directory before any queue call. Retry with no
// name calls it directly; the other verbs reach it through List or Read.
void UseProgramQueue() { core::SetProgramDir(platform::ExecutableDir()); }

// Returns -1 when the entry has no body path or its body file cannot be opened, so List prints "-1
// bytes" for such an entry instead of failing.
int64_t BodySize(const std::string& name) {
  std::optional<std::string> body = queue::BodyPathOf(name);
  std::optional<platform::File> file;
  if (body) file = platform::File::Open(*body, platform::File::kRead);
  return file ? file->Size() : -1;
}

// Turns a record's date-time number into the printed timestamp used by List and Show.
std::string When(double dateTime) { return platform::FormatTimestamp(platform::FromDateTime(dateTime)); }

// Takes no arguments. It walks QueueSearch until Next yields nothing and prints one line per
// entry, then a count line: "1 entry" for exactly one, otherwise for example "0 entries".
int List(const Arguments& arguments) {
  if (!arguments.empty()) return kExitUsage;
  UseProgramQueue();
  queue::QueueSearch search;
  int count = 0;
  while (auto entry = search.Next()) {
    const queue::QueueRecord& r = entry->Record;
    std::printf("%s  %s -> %s  %lld bytes  retries %u  next %s  %s\n", entry->Name.c_str(), r.Source.Text().c_str(),
                r.Destination.Text().c_str(), static_cast<long long>(BodySize(entry->Name)), r.RetryCount,
                When(r.NextRetry).c_str(), r.LastError.Text().c_str());
    ++count;
  }
  std::printf("%d %s in the queue\n", count, count == 1 ? "entry" : "entries");
  return kExitOk;
}

// Only a bare entry name of the queue directory names an entry here.
bool Read(std::string_view name, queue::QueueRecord& record) {
  UseProgramQueue();
  // The name is checked before any read, so a path or other file name is refused with a hint of
  // the expected form. Both failures print to stderr and return false, which the callers turn into
  // kExitFailure.
  if (!queue::IsEntryName(name)) {
    std::fprintf(stderr, "kestctl: not a queue entry name: %.*s (Que, hexadecimal digits, .tmi or .tmp)\n",
                 static_cast<int>(name.size()), name.data());
    return false;
  }
  if (queue::ReadQueueEntry(name, record)) return true;
  std::fprintf(stderr, "kestctl: no queue entry %.*s\n", static_cast<int>(name.size()), name.data());
  return false;
}

// Prints the record first, then copies the body file unchanged to stdout. With no body path or an
// unopenable body, only the record is printed and the exit is still kExitOk.
int Show(const Arguments& arguments) {
  queue::QueueRecord r;
  if (arguments.size() != 1) return kExitUsage;
  if (!Read(arguments[0], r)) return kExitFailure;
  std::printf("Sent:        %s\nNext retry:  %s\nFrom:        %s\nTo:          %s\nResolve to:  %s\n"
              "Retries:     %u\nLast error:  %s\n\n",
              When(r.DateSent).c_str(), When(r.NextRetry).c_str(), r.Source.Text().c_str(),
              r.Destination.Text().c_str(), r.ResolveTo.Text().c_str(), r.RetryCount, r.LastError.Text().c_str());
  std::optional<std::string> body = queue::BodyPathOf(arguments[0]);
  if (auto file = body ? platform::File::Open(*body, platform::File::kRead) : std::nullopt) {
    char buffer[65536];
    // Copies in 64 KiB chunks and stops as soon as Read returns zero or less.
    for (long n; (n = file->Read(buffer, sizeof buffer)) > 0;) std::fwrite(buffer, 1, static_cast<size_t>(n), stdout);
  }
  return kExitOk;
}

int Delete(const Arguments& arguments) {
  queue::QueueRecord r;
  if (arguments.size() != 1) return kExitUsage;
  // Read runs first so that a malformed or unknown name fails before DeleteQueueEntry is called.
  if (!Read(arguments[0], r)) return kExitFailure;
  queue::DeleteQueueEntry(arguments[0]);
  std::printf("deleted %s\n", std::string(arguments[0]).c_str());
  return kExitOk;
}

// With no name, every entry is released at once. With one name, only that record's next retry
// changes.
int Retry(const Arguments& arguments) {
  if (arguments.size() > 1) return kExitUsage;
  if (arguments.empty()) {
    UseProgramQueue();
    queue::ReleaseAllQueueEntries();
    std::printf("every entry released\n");
    return kExitOk;
  }
  queue::QueueRecord r;
  if (!Read(arguments[0], r)) return kExitFailure;
  // Setting the next retry to the current time is what releases the entry. The retry count and
  // last error stay as they were read.
  r.NextRetry = platform::NowDateTime();
  if (!queue::WriteQueueEntry(arguments[0], r)) return kExitFailure;
  std::printf("released %s\n", std::string(arguments[0]).c_str());
  return kExitOk;
}

const VerbRegistration kQueueVerbs{
    {"queue", "list", "", "the queued entries: name, sender, recipient, size, retries, next attempt, last error", List},
    {"queue", "show", "NAME", "one entry's record and message", Show},
    {"queue", "delete", "NAME", "remove an entry", Delete},
    {"queue", "retry", "[NAME]", "attempt one entry (or all) now", Retry},
};

}  // namespace
}  // namespace kestctl
