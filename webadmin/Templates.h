// Page templates: HTML files in which "^" and a tag name stand for live
// values from the mailbox store, the outbound queue and the log directory.
// Every value a tag inserts is HTML-escaped and never read again as a tag.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/MailStore.h"
#include "queue/QueueFiles.h"

namespace webadmin {

// Entries of a mailbox list or the queue shown on one page.
inline constexpr int32_t kPageSize = 50;
// Lines of a day log shown at most, newest first.
inline constexpr size_t kMaxLogLines = 2000;

// One mailbox as the pages show it.
struct MailBoxView {
  std::string name;
  uint32_t quota = 0;
  std::array<uint8_t, 4> lastFrom{};  // 0.0.0.0 = never
  double lastFromDate = 0;
  std::string aliases;
  std::optional<core::MailBoxUsage> usage;  // none when the store could not tell
};

// What the answer to the request that served the page says about it.
struct Feedback {
  enum class Kind { kNone, kDone, kFailed };
  Kind kind = Kind::kNone;
  std::string text;

  void Done(std::string what) { kind = Kind::kDone, text = std::move(what); }
  void Failed(std::string why) { kind = Kind::kFailed, text = std::move(why); }
};

// The search and page of a list, from the page's query string
// ("?q=joe&page=2").
struct ListQuery {
  std::string search;
  int32_t page = 1;
};

// A day log as its page shows it: matching lines, newest first.
struct LogView {
  std::string name;
  std::vector<std::string> lines;
  size_t matched = 0;  // lines that match, also those beyond kMaxLogLines
  bool found = false;
};

// What an expansion reads besides the store and the queue.
struct PageContext {
  std::string logDirectory;  // listed by ^loglist, with a trailing "/"
  const Feedback* feedback = nullptr;
  ListQuery list;
  std::string pagePath;  // the page's own path ("/queue.html"): pager links and searches lead back to it
  bool loginEnabled = false;
  const LogView* log = nullptr;
};

// The item an expansion is about: none, a mailbox or a queue entry.
struct TemplateItem {
  const MailBoxView* mailBox = nullptr;
  const queue::QueueRecord* queueRecord = nullptr;
  std::string fileName;  // the queue entry's index file name
};

std::string ExpandTemplate(std::string_view text, const std::string& domainName,
                           const std::string& mailBoxName, const TemplateItem& item,
                           const PageContext& context);

// The file's lines joined without their line ends; empty when it cannot be
// read. Sub-templates are read this way.
std::string ReadTemplate(const std::string& path);

// The lines of a log file that contain search (without regard to case; all
// when it is empty), newest first, at most kMaxLogLines of them.
LogView ReadLogView(const std::string& path, const std::string& name, const std::string& search);

// "499 bytes", "     1.5K", "   500.0K", "     2.0M", "     4.2G".
std::string FormatByteSize(uint64_t n);
// A span of at most a day: "45s", or whole minutes "1m".
std::string FormatTimeSpan(double days);
// How long ago: "45s", "12m", "3h 05m", "2d 04h".
std::string FormatAge(double days);
// "&", "<", ">", '"' and "'" as character references.
std::string HtmlEscape(std::string_view text);
// The Subject of a queued message, unfolded; empty when it has none.
std::string QueueSubject(std::string_view entryName);

// The page files' directory, ProgramDir + "HTML/".
std::string HtmlDir();
// A file under the page directory by relative name, found without regard to
// case; empty when there is none.
std::string PageFilePath(const std::string& relative);

}  // namespace webadmin
