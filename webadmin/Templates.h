// Page templates: HTML files in which "^" and a tag name stand for live
// values from the mailbox store, the outbound queue and the log directory.
// Every value a tag inserts is HTML-escaped and never read again as a tag.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/MailStore.h"
#include "queue/QueueFiles.h"

namespace webadmin {

// One mailbox as the pages show it.
struct MailBoxView {
  std::string name;
  std::string password;  // at most 100 characters; empty in lists
  uint32_t quota = 0;
  std::array<uint8_t, 4> lastFrom{};  // 0.0.0.0 = never
  double lastFromDate = 0;
  std::string aliases;
  std::optional<core::MailBoxUsage> usage;  // none when the store could not tell
};

// What an expansion reads besides the store and the queue.
struct PageContext {
  int32_t lastMailBoxError = 0;  // shown by ^errorval
  std::string logDirectory;      // listed by ^loglist, with a trailing "/"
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

// "499 bytes", "     1.5K", "   500.0K", "     2.0M", "     4.2G".
std::string FormatByteSize(uint64_t n);
// A span of at most a day: "45s", or whole minutes "1m".
std::string FormatTimeSpan(double days);
// "&", "<", ">", '"' and "'" as character references.
std::string HtmlEscape(std::string_view text);

// The page files' directory, ProgramDir + "HTML/".
std::string HtmlDir();
// A file under the page directory by relative name, found without regard to
// case; empty when there is none.
std::string PageFilePath(const std::string& relative);

}  // namespace webadmin
