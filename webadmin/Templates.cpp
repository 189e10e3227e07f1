#include "webadmin/Templates.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/Config.h"
#include "core/ErrorTexts.h"
#include "core/MailStore.h"
#include "core/Paths.h"
#include "core/TextUtil.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "mailauth/DnsRecords.h"
#include "mailbox/MailBoxAdmin.h"
#include "platform/Net.h"

namespace webadmin {
namespace {

// ^dnsrecords: the records the domain publishes, as kestctl dns records
// prints them, from the running program's keys.
std::string DomainDnsRecords(const std::string& name) {
  std::string domain = core::LowerCase(name);
  if (!mailauth::UsableDomainName(domain)) return {};
  if (mailauth::DkimKeyStore* keys = mailauth::ActiveKeyStore())
    return mailauth::ZoneRecords(mailauth::RecordsOf(domain, core::Settings.serverHostName, *keys));
  mailauth::DkimKeyStore keys(mailauth::DkimKeyDirectory(mailbox::admin::StoreDirectory()));
  return mailauth::ZoneRecords(mailauth::RecordsOf(domain, core::Settings.serverHostName, keys));
}

constexpr size_t kMaxShownPassword = 100;

constexpr const char* kDomainListTemplate = "DomainList.html";
constexpr const char* kMailBoxListTemplate = "Domain/MailBoxList.html";
constexpr const char* kQueueItemTemplate = "QueueItem.html";
constexpr const char* kQueueItemSelectTemplate = "QueueItemSelect.html";

constexpr const char* kNeverText = "Never";
constexpr const char* kProductText = "Kest";
constexpr const char* kLogLinkStart = "<a href=\"logs/";
constexpr const char* kLogLinkMiddle = "\">";
constexpr const char* kLogLinkEnd = "</a><br>\r\n";

constexpr const char* kDeleteFormStart =
    "<form action=\"index.html\" method=\"post\">"
    "<Input TYPE=\"HIDDEN\" NAME=\"Action\" Value=\"DeleteMessage\">"
    "<Input TYPE=\"HIDDEN\" NAME=\"QFileName\" Value=\"";
constexpr const char* kDeleteFormEnd =
    "\"><Input Type=\"Submit\" NAME=\"Button\" Value=\"Delete\"></form>";
constexpr const char* kResolveFormStart =
    "<form action=\"index.html\" method=\"post\">"
    "<Input TYPE=\"HIDDEN\" NAME=\"Action\" Value=\"SetResolveTo\">"
    "<Input TYPE=\"HIDDEN\" NAME=\"QFileName\" Value=\"";
constexpr const char* kResolveFormMiddle = "\"><Input TYPE=\"TEXT\" NAME=\"ResolveTo\" Value=\"";
constexpr const char* kResolveFormEnd = "\"><Input Type=\"Submit\" NAME=\"Button\" Value=\"Set\"></form>";

enum class Tag {
  kAliasList, kCopyTo, kDateFormatLong, kDateFormatShort, kDomainCount, kDomainList,
  kDomainName, kErrorVal, kLogList, kKest, kMailBoxCount, kMailBoxList, kMailBoxName,
  kMailBoxQuota, kMailBoxLastFromIp, kMailBoxLastFromDate, kMailBoxPassword, kMailBoxSize,
  kMailBoxMessages, kQMailList,
  kQMailListSelect, kQDateSent, kQDelete, kQDestination, kQLastError, kQNextRetry,
  kQResolveTo, kQResolveToText, kQSource, kQFileName, kRelayTo, kWebMasterAccount, kQSize, kQRetries,
  kDnsRecords,
};

struct TagName {
  std::string_view name;
  Tag tag;
};

constexpr TagName kTags[] = {
    {"aliaslist", Tag::kAliasList},
    {"copyto", Tag::kCopyTo},
    {"dateformatlong", Tag::kDateFormatLong},
    {"dateformatshort", Tag::kDateFormatShort},
    {"domaincount", Tag::kDomainCount},
    {"domainlist", Tag::kDomainList},
    {"dnsrecords", Tag::kDnsRecords},
    {"domainname", Tag::kDomainName},
    {"errorval", Tag::kErrorVal},
    {"loglist", Tag::kLogList},
    {"kest", Tag::kKest},
    {"mailboxcount", Tag::kMailBoxCount},
    {"mailboxlist", Tag::kMailBoxList},
    {"mailboxname", Tag::kMailBoxName},
    {"mailboxquota", Tag::kMailBoxQuota},
    {"mailboxlastfromip", Tag::kMailBoxLastFromIp},
    {"mailboxlastfromdate", Tag::kMailBoxLastFromDate},
    {"mailboxpassword", Tag::kMailBoxPassword},
    {"qmaillist", Tag::kQMailList},
    {"qmaillistselect", Tag::kQMailListSelect},
    {"qdatesent", Tag::kQDateSent},
    {"qdelete", Tag::kQDelete},
    {"qdestination", Tag::kQDestination},
    {"qlasterror", Tag::kQLastError},
    {"qnextretry", Tag::kQNextRetry},
    {"qresolveto", Tag::kQResolveTo},
    {"qresolvetotext", Tag::kQResolveToText},
    {"qsource", Tag::kQSource},
    {"qfilename", Tag::kQFileName},
    {"relayto", Tag::kRelayTo},
    {"webmasteraccount", Tag::kWebMasterAccount},
    {"qsize", Tag::kQSize},
    {"qretries", Tag::kQRetries},
    {"mailboxsize", Tag::kMailBoxSize},
    {"mailboxmessages", Tag::kMailBoxMessages},
};

// Letters and the digits 0 and 1 only: "^domainname2" is the domain name
// followed by "2".
bool IsTagCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '0' || c == '1';
}

std::optional<Tag> FindTag(std::string_view lowerName) {
  for (const TagName& t : kTags)
    if (t.name == lowerName) return t.tag;
  return std::nullopt;
}

// A template cut into literal text and tags once, so that a list expands its
// sub-template per item without scanning it again.
struct Segment {
  std::string_view text;
  std::optional<Tag> tag;
};

std::vector<Segment> Parse(std::string_view text) {
  std::vector<Segment> segments;
  for (size_t caret; (caret = text.find('^')) != std::string_view::npos;) {
    if (caret > 0) segments.push_back({text.substr(0, caret), std::nullopt});
    size_t end = caret + 1;
    while (end < text.size() && IsTagCharacter(text[end])) ++end;
    std::string name = core::LowerCase(text.substr(caret + 1, end - caret - 1));
    if (std::optional<Tag> tag = FindTag(name)) segments.push_back({{}, tag});
    text.remove_prefix(end);
  }
  if (!text.empty()) segments.push_back({text, std::nullopt});
  return segments;
}

bool UsesMailBoxTag(const std::vector<Segment>& segments) {
  return std::any_of(segments.begin(), segments.end(), [](const Segment& s) {
    return s.tag && *s.tag >= Tag::kMailBoxName && *s.tag <= Tag::kMailBoxMessages;
  });
}

std::string FormatDate(double days, bool withTime) {
  using core::TwoDigits;
  platform::LocalTime t = platform::FromDateTime(days);
  std::string text = TwoDigits(t.year) + "/" + TwoDigits(t.month) + "/" + TwoDigits(t.day);
  if (withTime) text += " " + TwoDigits(t.hour) + ":" + TwoDigits(t.minute) + ":" + TwoDigits(t.second);
  return text;
}

std::string DottedAddress(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::optional<MailBoxView> ReadMailBox(int32_t domainIndex, int32_t index) {
  std::optional<core::MailBoxRecord> record = core::ReadMailBoxRecord(domainIndex, index);
  if (!record) return std::nullopt;
  MailBoxView view;
  view.name = record->name;
  view.password = core::Truncated(record->password, kMaxShownPassword);
  view.quota = static_cast<uint32_t>(record->quota);
  view.lastFrom = record->lastFrom;
  view.lastFromDate = record->lastFromTime;
  view.aliases = record->aliases;
  return view;
}

// The size of a queue entry's body file; 0 when it cannot be read.
uint32_t BodySize(const std::string& indexName) {
  if (indexName.empty()) return 0;
  std::string bodyName = indexName;
  bodyName.back() = 'p';
  std::optional<std::string> path = platform::ResolveUnder(core::QueueDir(), bodyName);
  if (!path) return 0;
  std::optional<platform::File> file = platform::File::Open(*path, platform::File::kRead);
  int64_t size = file ? file->Size() : 0;
  return size < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(size, UINT32_MAX));
}

std::string NextRetryText(double nextRetry, bool longDates) {
  double d = nextRetry - platform::NowDateTime();
  if (d > 1.0) return FormatDate(nextRetry, longDates);
  if (d > 0) return FormatTimeSpan(d);
  return "0";
}

// One expansion: the values it has looked up so far are kept for the rest
// of it, the domain's settings read only when a tag needs them.
class Expansion {
 public:
  Expansion(const std::string& domainName, const std::string& mailBoxName, const TemplateItem& item,
            const PageContext& context, std::optional<int32_t> domainIndex = std::nullopt)
      : domainName_(domainName), mailBoxName_(mailBoxName), item_(item), context_(context),
        domainIndex_(domainIndex) {}

  std::string Run(const std::vector<Segment>& segments) {
    if (!item_.mailBox && !mailBoxName_.empty() && UsesMailBoxTag(segments)) {
      int32_t index = MailBoxNameToIndex(DomainIndex(), mailBoxName_.c_str());
      if (index >= 0) {
        ownView_ = ReadMailBox(DomainIndex(), index);
        if (ownView_) {
          ownView_->name = mailBoxName_;
          const std::vector<core::MailBoxUsage> usage = core::ReadMailBoxUsage(DomainIndex(), index, 1);
          if (!usage.empty()) ownView_->usage = usage[0];
        }
      }
    }
    std::string out;
    for (const Segment& s : segments) {
      if (s.tag) {
        Produce(*s.tag, out);
      } else {
        out += s.text;
      }
    }
    return out;
  }

 private:
  int32_t DomainIndex() {
    if (!domainIndex_) domainIndex_ = DomainNameToIndex(domainName_.c_str());
    return *domainIndex_;
  }

  const core::DomainSettings& Settings() {
    if (!settings_) settings_ = core::ReadDomainSettings(DomainIndex());
    return *settings_;
  }

  const MailBoxView* View() const { return item_.mailBox ? item_.mailBox : ownView_ ? &*ownView_ : nullptr; }

  void Produce(Tag tag, std::string& out) {
    const MailBoxView* view = View();
    const queue::QueueRecord* q = item_.queueRecord;
    switch (tag) {
      case Tag::kAliasList: if (view) out += HtmlEscape(view->aliases); break;
      case Tag::kCopyTo: out += HtmlEscape(Settings().copyTo); break;
      case Tag::kDateFormatLong: longDates_ = true; break;
      case Tag::kDateFormatShort: longDates_ = false; break;
      case Tag::kDomainCount: out += std::to_string(DomainCount()); break;
      case Tag::kDomainList: DomainList(out); break;
      case Tag::kDomainName: out += HtmlEscape(domainName_); break;
      case Tag::kErrorVal: out += HtmlEscape(core::MailErrorText(context_.lastMailBoxError)); break;
      case Tag::kLogList: LogList(out); break;
      case Tag::kKest: out += kProductText; break;
      case Tag::kMailBoxCount: out += std::to_string(GetMailBoxCount(DomainIndex())); break;
      case Tag::kMailBoxList: MailBoxList(out); break;
      case Tag::kMailBoxName: if (view) out += HtmlEscape(view->name); break;
      case Tag::kMailBoxQuota: if (view) out += HtmlEscape(FormatByteSize(view->quota)); break;
      case Tag::kMailBoxLastFromIp:
        if (view) out += platform::IsZeroAddress(view->lastFrom) ? kNeverText : DottedAddress(view->lastFrom);
        break;
      case Tag::kMailBoxLastFromDate: if (view) out += FormatDate(view->lastFromDate, longDates_); break;
      case Tag::kMailBoxPassword: if (view) out += HtmlEscape(view->password); break;
      case Tag::kMailBoxSize:
        if (view && view->usage) out += FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(view->usage->size, 0)));
        break;
      case Tag::kMailBoxMessages:
        if (view && view->usage) out += std::to_string(view->usage->messages);
        break;
      case Tag::kQMailList: QueueList(kQueueItemTemplate, out); break;
      case Tag::kQMailListSelect: QueueList(kQueueItemSelectTemplate, out); break;
      case Tag::kQDateSent: if (q) out += FormatDate(q->DateSent, longDates_); break;
      case Tag::kQDelete:
        if (q) out += kDeleteFormStart + HtmlEscape(item_.fileName) + kDeleteFormEnd;
        break;
      case Tag::kQDestination: if (q) out += HtmlEscape(q->Destination.Text()); break;
      case Tag::kQLastError: if (q) out += HtmlEscape(q->LastError.Text()); break;
      case Tag::kQNextRetry: if (q) out += NextRetryText(q->NextRetry, longDates_); break;
      case Tag::kQResolveTo:
        if (q)
          out += kResolveFormStart + HtmlEscape(item_.fileName) + kResolveFormMiddle +
                 HtmlEscape(q->ResolveTo.Text()) + kResolveFormEnd;
        break;
      case Tag::kQResolveToText: if (q) out += HtmlEscape(q->ResolveTo.Text()); break;
      case Tag::kQSource: if (q) out += HtmlEscape(q->Source.Text()); break;
      case Tag::kQFileName: if (q) out += HtmlEscape(item_.fileName); break;
      case Tag::kRelayTo: out += HtmlEscape(Settings().relayTo); break;
      case Tag::kWebMasterAccount: out += HtmlEscape(Settings().webMaster); break;
      case Tag::kQSize: if (q) out += FormatByteSize(BodySize(item_.fileName)); break;
      case Tag::kQRetries: if (q) out += std::to_string(q->RetryCount); break;
      case Tag::kDnsRecords: out += HtmlEscape(DomainDnsRecords(domainName_)); break;
    }
  }

  void DomainList(std::string& out) {
    std::string text = ReadTemplate(PageFilePath(kDomainListTemplate));
    std::vector<Segment> sub = Parse(text);
    int32_t count = DomainCount();
    for (int32_t i = 0; i < count; ++i) {
      std::string name = core::DomainNameOf(i);
      out += Expansion(name, "", TemplateItem{}, context_, i).Run(sub);
    }
  }

  void MailBoxList(std::string& out) {
    std::string text = ReadTemplate(PageFilePath(kMailBoxListTemplate));
    std::vector<Segment> sub = Parse(text);
    int32_t domain = DomainIndex();
    int32_t count = GetMailBoxCount(domain);
    const std::vector<core::MailBoxUsage> usage = core::ReadMailBoxUsage(domain, 0, count);
    for (int32_t i = 0; i < count; ++i) {
      std::optional<MailBoxView> view = ReadMailBox(domain, i);
      if (!view) continue;
      view->password.clear();
      if (static_cast<size_t>(i) < usage.size()) view->usage = usage[static_cast<size_t>(i)];
      TemplateItem item{&*view, nullptr, {}};
      Expansion nested(domainName_, mailBoxName_, item, context_, domain);
      nested.settings_ = settings_;
      out += nested.Run(sub);
      if (!settings_) settings_ = nested.settings_;
    }
  }

  void QueueList(const char* templateName, std::string& out) {
    std::string text = ReadTemplate(PageFilePath(templateName));
    std::vector<Segment> sub = Parse(text);
    queue::QueueSearch search;
    while (std::optional<queue::QueueEntry> entry = search.Next()) {
      TemplateItem item{nullptr, &entry->Record, entry->Name};
      Expansion nested(domainName_, mailBoxName_, item, context_, domainIndex_);
      out += nested.Run(sub);
      out += "\r\n";
    }
  }

  void LogList(std::string& out) {
    std::vector<std::string> names = platform::ListFilesByExtension(context_.logDirectory, ".log");
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return core::LowerCase(a) < core::LowerCase(b); });
    for (const std::string& name : names) {
      std::string shown = HtmlEscape(name);
      out += kLogLinkStart + shown + kLogLinkMiddle + shown + kLogLinkEnd;
    }
  }

  const std::string& domainName_;
  const std::string& mailBoxName_;
  const TemplateItem& item_;
  const PageContext& context_;
  std::optional<int32_t> domainIndex_;
  std::optional<core::DomainSettings> settings_;
  std::optional<MailBoxView> ownView_;
  bool longDates_ = false;
};

}  // namespace

std::string ExpandTemplate(std::string_view text, const std::string& domainName,
                           const std::string& mailBoxName, const TemplateItem& item,
                           const PageContext& context) {
  return Expansion(domainName, mailBoxName, item, context).Run(Parse(text));
}

std::string ReadTemplate(const std::string& path) {
  if (path.empty()) return {};
  std::optional<platform::File> file = platform::File::Open(path, platform::File::kRead);
  if (!file) return {};
  std::string content;
  char buffer[8192];
  for (long n; (n = file->Read(buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<size_t>(n));
  std::string joined;
  joined.reserve(content.size());
  for (char c : content)
    if (c != '\r' && c != '\n') joined += c;
  return joined;
}

std::string FormatByteSize(uint64_t n) {
  if (n < 500) return std::to_string(n) + " bytes";
  char text[32];
  if (n < 500000) {
    std::snprintf(text, sizeof text, "%8.1fK", n / 1000.0);
  } else if (n < 500000000) {
    std::snprintf(text, sizeof text, "%8.1fM", n / 1000000.0);
  } else {
    std::snprintf(text, sizeof text, "%8.1fG", n / 1000000000.0);
  }
  return text;
}

std::string FormatTimeSpan(double days) {
  float seconds = static_cast<float>(days * 60 * 60 * 24);
  long n = std::lrint(seconds);
  if (n <= 60) return std::to_string(n) + "s";
  return std::to_string(n / 60) + "m";
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string HtmlDir() { return core::ProgramDir() + "HTML/"; }

std::string PageFilePath(const std::string& relative) {
  return platform::ResolveUnder(HtmlDir(), relative).value_or(std::string());
}

}  // namespace webadmin
