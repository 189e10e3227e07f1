/*
 * Expands the admin pages' HTML templates, in which "^name" marks a value to fill in. Parse cuts a
 * template into literal text and tags once. An Expansion walks the segments, Produce writes each
 * tag's value, and list tags read a sub-template file and run a nested Expansion for every domain,
 * mailbox or queue entry shown, passing the request's PageContext down. Values are looked up on
 * first need and kept for the rest of one expansion, while queue records are kept across requests
 * in one static cache behind a mutex. The remaining functions format sizes, dates, ages, subjects
 * and day logs, and HTML-escape text taken from stored data or the request.
 */
#include "webadmin/Templates.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <unordered_map>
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
#include "webadmin/FormChecks.h"

namespace webadmin {
namespace {

// ^dnsrecords: the records the domain publishes, as kestctl dns records
// prints them, from the running program's keys.
std::string DomainDnsRecords(const std::string& name) {
  // The name is lowercased before the check; a name mailauth rejects yields empty text, so
  // ^dnsrecords writes nothing.
  std::string domain = core::LowerCase(name);
  if (!mailauth::UsableDomainName(domain)) return {};
  // The running program's key store is used when there is one; otherwise a store is opened over
  // the key directory beneath the mailbox store directory, for this call alone.
  if (mailauth::DkimKeyStore* keys = mailauth::ActiveKeyStore())
    return mailauth::ZoneRecords(mailauth::RecordsOf(domain, core::Settings.serverHostName, *keys));
  mailauth::DkimKeyStore keys(mailauth::DkimKeyDirectory(mailbox::admin::StoreDirectory()));
  return mailauth::ZoneRecords(mailauth::RecordsOf(domain, core::Settings.serverHostName, keys));
}

// Paths relative to the HTML directory, resolved through PageFilePath each time a list tag is
// expanded.
constexpr const char* kDomainListTemplate = "DomainList.html";
constexpr const char* kMailBoxListTemplate = "Domain/MailBoxList.html";
constexpr const char* kQueueItemTemplate = "QueueItem.html";
constexpr const char* kQueueItemSelectTemplate = "QueueItemSelect.html";

constexpr const char* kNeverText = "Never";
constexpr const char* kProductText = "Kest";
constexpr const char* kLogLinkStart = "<a href=\"logs/";
constexpr const char* kLogLinkMiddle = "\">";
constexpr const char* kLogLinkEnd = "</a><br>\r\n";

// The entry's file name goes between start and end after HtmlEscape, since it lands inside a
// quoted attribute value.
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
// Between the middle and end parts goes the entry's current ResolveTo, escaped, as the text
// field's initial value.
constexpr const char* kResolveFormMiddle = "\"><Input TYPE=\"TEXT\" NAME=\"ResolveTo\" Value=\"";
constexpr const char* kResolveFormEnd = "\"><Input Type=\"Submit\" NAME=\"Button\" Value=\"Set\"></form>";
constexpr const char* kRetryFormStart =
    "<form action=\"/index.html\" method=\"post\"><input type=\"hidden\" name=\"Action\" value=\"QMessageRetry\">"
    "<input type=\"hidden\" name=\"QFileName\" value=\"";
constexpr const char* kRetryFormEnd = "\"><input type=\"submit\" value=\"Retry now\"></form>";
constexpr const char* kLogoutForm =
    "<form class=\"logout\" action=\"/index.html\" method=\"post\"><input type=\"hidden\" name=\"Action\" "
    "value=\"Logout\"><input type=\"submit\" value=\"Log out\"></form>";
constexpr const char* kDoneBannerStart = "<p class=\"banner done\" role=\"status\">";
constexpr const char* kFailedBannerStart = "<p class=\"banner failed\" role=\"alert\">";
constexpr const char* kBannerEnd = "</p>";
constexpr const char* kDefaultBadge = "<span class=\"badge\">default</span>";
constexpr const char* kNoLimitText = "no limit";
constexpr const char* kLogStart = "<pre class=\"log\">";
constexpr const char* kLogEnd = "</pre>";
constexpr const char* kQueuePage = "/queue.html";

// How much of a queued body is read for its Subject.
constexpr size_t kSubjectWindow = 16384;
// The limit passed to core::Truncated for a subject.
constexpr size_t kMaxSubject = 200;
// How much of a day log is searched at most: its end.
constexpr int64_t kMaxLogBytes = 32 * 1024 * 1024;

// The order matters: UsesMailBoxTag treats every tag from kMailBoxName through kMailBoxQuotaInput
// as needing a mailbox. Moving an entry into or out of that run changes when Run looks the mailbox
// up.
enum class Tag {
  kAliasList, kCopyTo, kDateFormatLong, kDateFormatShort, kDomainCount, kDomainList,
  kDomainName, kErrorVal, kLogList, kKest, kMailBoxCount, kMailBoxList, kMailBoxName,
  kMailBoxQuota, kMailBoxLastFromIp, kMailBoxLastFromDate, kMailBoxPassword, kMailBoxSize,
  kMailBoxMessages, kMailBoxQuotaInput, kQMailList,
  kQMailListSelect, kQDateSent, kQDelete, kQDestination, kQLastError, kQNextRetry,
  kQResolveTo, kQResolveToText, kQSource, kQFileName, kRelayTo, kWebMasterAccount, kQSize, kQRetries,
  kQAge, kQSubject, kQRetry, kQPager, kMailBoxPager, kFeedback, kDomainDefault, kSearch, kLogName,
  kLogLines, kLogout,
  kDnsRecords,
};

struct TagName {
  std::string_view name;
  Tag tag;
};

// Names are in lowercase because Parse lowercases a tag name before FindTag compares it; a name
// missing here makes its tag vanish from the page.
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
    {"mailboxquotainput", Tag::kMailBoxQuotaInput},
    {"qage", Tag::kQAge},
    {"qsubject", Tag::kQSubject},
    {"qretry", Tag::kQRetry},
    {"qpager", Tag::kQPager},
    {"mailboxpager", Tag::kMailBoxPager},
    {"feedback", Tag::kFeedback},
    {"domaindefault", Tag::kDomainDefault},
    {"search", Tag::kSearch},
    {"logname", Tag::kLogName},
    {"loglines", Tag::kLogLines},
    {"logout", Tag::kLogout},
};

// Letters and the digits 0 and 1 only: "^domainname2" is the domain name
// followed by "2".
bool IsTagCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '0' || c == '1';
}

// A linear scan with an exact match of the whole lowercased name.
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

// A caret starts a tag whose name is the longest run of tag characters after it. Example: "Hi
// ^DomainName, ^x!" gives "Hi ", the kDomainName tag, ", " and "!". "^x" is no known name, so it
// is dropped with its caret. A tag followed directly by a letter joins that letter ("^qsourcex")
// and is lost the same way. Literal segments are views into text, which must outlive the result.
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

// Decides whether Run must find the named mailbox. kAliasList lies outside the range, so without a
// list item a template holding only ^aliaslist gets no view and writes nothing for it.
bool UsesMailBoxTag(const std::vector<Segment>& segments) {
  return std::any_of(segments.begin(), segments.end(), [](const Segment& s) {
    return s.tag && *s.tag >= Tag::kMailBoxName && *s.tag <= Tag::kMailBoxQuotaInput;
  });
}

std::string FormatDate(double days, bool withTime) {
  using core::TwoDigits;
  // The value is converted by platform::FromDateTime, and the time of day is added only when
  // withTime is set.
  platform::LocalTime t = platform::FromDateTime(days);
  std::string text = TwoDigits(t.year) + "/" + TwoDigits(t.month) + "/" + TwoDigits(t.day);
  if (withTime) text += " " + TwoDigits(t.hour) + ":" + TwoDigits(t.minute) + ":" + TwoDigits(t.second);
  return text;
}

// std::to_string receives each byte promoted to int, so 10 prints as "10" and not as a character.
std::string DottedAddress(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

// The quota is narrowed to 32 bits and usage is left empty; callers that show size or message
// count add it from core::ReadMailBoxUsage.
MailBoxView ViewOf(const core::MailBoxRecord& record) {
  MailBoxView view;
  view.name = record.name;
  view.quota = static_cast<uint32_t>(record.quota);
  view.lastFrom = record.lastFrom;
  view.lastFromDate = record.lastFromTime;
  view.aliases = record.aliases;
  return view;
}

// Empty when the store has no readable record at that index.
std::optional<MailBoxView> ReadMailBox(int32_t domainIndex, int32_t index) {
  std::optional<core::MailBoxRecord> record = core::ReadMailBoxRecord(domainIndex, index);
  if (!record) return std::nullopt;
  return ViewOf(*record);
}

// The size of a queue entry's body file; 0 when it cannot be read.
uint32_t BodySize(const std::string& indexName) {
  std::optional<std::string> path = queue::BodyPathOf(indexName);
  if (!path) return 0;
  std::optional<platform::File> file = platform::File::Open(*path, platform::File::kRead);
  int64_t size = file ? file->Size() : 0;
  // A negative size becomes 0, and anything beyond UINT32_MAX is held at it, so the cast never
  // wraps.
  return size < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(size, UINT32_MAX));
}

// A retry more than a day ahead shows its date, and a nearer one shows the span. Half a day gives
// FormatTimeSpan(0.5): 43,200 seconds, "720m". A retry time already past gives "0".
std::string NextRetryText(double nextRetry, bool longDates) {
  double d = nextRetry - platform::NowDateTime();
  if (d > 1.0) return FormatDate(nextRetry, longDates);
  if (d > 0) return FormatTimeSpan(d);
  return "0";
}

// One page of a list: which entries it shows of how many that match.
struct ListPage {
  size_t matched = 0;
  size_t first = 0;  // of the matching ones, from 0
  size_t shown = 0;
  int32_t page = 1;
  int32_t pages = 1;
};

// Were kPageSize 50, 120 matches would give 3 pages, and a wanted page 7 would clamp to 3, with
// first 100 and shown 20. Zero matches still give one page with nothing shown. The inner min keeps
// matched - first from going below zero.
ListPage PageOf(size_t matched, int32_t wanted) {
  ListPage p;
  p.matched = matched;
  p.pages = static_cast<int32_t>(std::max<size_t>(1, (matched + kPageSize - 1) / kPageSize));
  p.page = std::clamp(wanted, 1, p.pages);
  p.first = static_cast<size_t>(p.page - 1) * kPageSize;
  p.shown = std::min<size_t>(kPageSize, matched - std::min(matched, p.first));
  return p;
}

// A comma goes before each digit whose count of digits to the end is a multiple of three: 1234567
// gives "1,234,567".
std::string Thousands(size_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// For a link's query: letters, digits and "-._~" as they are, the rest
// percent-encoded.
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken unsigned, so a byte above 0x7F splits into two hex digits; a space becomes
  // "%20".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "Showing 51-100 of 10,000 matching "x"", with links to the pages before
// and after, back to base (the page's own path).
std::string Pager(const ListPage& p, const std::string& base, const std::string& search, const char* noun,
                  const char* nouns) {
  // The search goes into links percent-encoded, and the whole href is HTML-escaped so the "&"
  // between q and page reads as an ampersand in the attribute. Example: a search of "a b" on page
  // 2 of 3 links to "base?q=a%20b&amp;page=1" and to page=3.
  std::string out = "<p class=\"pager\">";
  if (p.matched == 0) {
    out += std::string("No ") + nouns;
  } else {
    out += "Showing " + Thousands(p.first + 1) + "&ndash;" + Thousands(p.first + p.shown) + " of " +
           Thousands(p.matched) + " " + (p.matched == 1 ? noun : nouns);
  }
  if (!search.empty()) out += " matching &ldquo;" + HtmlEscape(search) + "&rdquo;";
  auto link = [&](int32_t page, const char* text) {
    std::string href = base + "?";
    if (!search.empty()) href += "q=" + QueryEscape(search) + "&";
    href += "page=" + std::to_string(page);
    out += " <a href=\"" + HtmlEscape(href) + "\">" + text + "</a>";
  };
  if (p.page > 1) link(p.page - 1, "&lsaquo; previous");
  if (p.page < p.pages) link(p.page + 1, "next &rsaquo;");
  out += "</p>";
  return out;
}

// Only text is lowercased; callers pass the search already lowercased.
bool Matches(std::string_view text, const std::string& lowerSearch) {
  return core::LowerCase(text).find(lowerSearch) != std::string::npos;
}

// One page of the queue and where it stands in the whole.
struct QueueListing {
  ListPage page;
  std::vector<queue::QueueEntry> shown;
};

// The queue's records as last read, by entry name, with the time of the
// index file's last change then: a page of the queue costs one look at
// each file's time instead of reading every record again. A record is read
// again when its file changed since, and always when it changed within the
// last second: two writes within one tick of the file clock leave the same
// time behind.
class QueueRecordCache {
 public:
  // The queue as its pages list it: oldest entry first, those that match
  // the search (in the entry's name, sender, recipient, last error or
  // address), one page of them.
  QueueListing List(const ListQuery& query) {
    // One cache serves every server thread, so Refresh and the reading of kept_ happen under one
    // lock. The page's entries are copied out before the lock is released.
    std::lock_guard lock(mutex_);
    Refresh();
    std::string search = core::LowerCase(query.search);
    std::vector<const queue::QueueEntry*> entries;
    // kept_ is unordered, so matches are gathered first and sorted below.
    for (const auto& [name, kept] : kept_) {
      const queue::QueueRecord& r = kept.entry.Record;
      if (search.empty() || Matches(name, search) || Matches(r.Source.Text(), search) ||
          Matches(r.Destination.Text(), search) || Matches(r.LastError.Text(), search) ||
          Matches(r.ResolveTo.Text(), search))
        entries.push_back(&kept.entry);
    }
    QueueListing listing;
    listing.page = PageOf(entries.size(), query.page);
    // Ties in DateSent fall back to the entry name, so the same queue lists in the same order on
    // every request and pages do not overlap.
    auto older = [](const queue::QueueEntry* a, const queue::QueueEntry* b) {
      return a->Record.DateSent != b->Record.DateSent ? a->Record.DateSent < b->Record.DateSent : a->Name < b->Name;
    };
    auto first = entries.begin() + static_cast<std::ptrdiff_t>(listing.page.first);
    auto end = first + static_cast<std::ptrdiff_t>(listing.page.shown);
    // partial_sort puts only the positions up to end in order, which covers the page; entries past
    // it stay unsorted.
    std::partial_sort(entries.begin(), end, entries.end(), older);
    for (auto e = first; e != end; ++e) listing.shown.push_back(**e);
    return listing;
  }

 private:
  // changed is the index file's last change time at its last read. settled says that read came
  // more than a second after the change. seen marks the files found by the current Refresh.
  struct Kept {
    int64_t changed = 0;
    bool settled = false;
    bool seen = false;
    queue::QueueEntry entry;
  };

  void Refresh() {
    constexpr int64_t kSettledNs = 1000000000;
    const std::string dir = core::QueueDir();
    // Another queue directory makes every kept record stale.
    if (dir != dir_) kept_.clear(), dir_ = dir;
    const int64_t now = platform::FileClockNowNs();
    for (auto& [name, kept] : kept_) kept.seen = false;
    for (std::string& name : platform::ListFilesByExtension(dir, queue::kIndexExtension)) {
      if (!queue::IsEntryName(name)) continue;
      std::optional<int64_t> changed = platform::LastChangeNs(dir + name);
      if (!changed) continue;
      // operator[] adds an empty Kept for a file not seen before, which then fails the settled
      // test and is read.
      Kept& kept = kept_[name];
      if (!kept.settled || kept.changed != *changed) {
        kept.entry.Name = name;
        // On a failed read seen stays false, so the file's entry, old or new, is erased below and
        // left out of the listing until a read succeeds.
        if (!queue::ReadQueueEntry(dir + name, kept.entry.Record)) continue;
        kept.changed = *changed;
        // A record read within a second of its change is read again on the next Refresh, even if
        // its time is unchanged.
        kept.settled = now - *changed > kSettledNs;
      }
      kept.seen = true;
    }
    // Drops entries whose files are gone or could not be read.
    std::erase_if(kept_, [](const auto& item) { return !item.second.seen; });
  }

  std::mutex mutex_;
  std::string dir_;
  std::unordered_map<std::string, Kept> kept_;
};

QueueListing ListQueue(const ListQuery& query) {
  // A function-local static: built on first use and shared from then on by every caller and
  // thread.
  static QueueRecordCache cache;
  return cache.List(query);
}

// A domain's mailboxes as its page lists them: in the store's order (by
// name), those whose name or aliases hold the search, one page of them.
struct MailBoxListing {
  ListPage page;
  std::vector<std::pair<int32_t, MailBoxView>> shown;  // index in the domain, view
};

MailBoxListing ListMailBoxes(int32_t domain, const ListQuery& query) {
  MailBoxListing listing;
  // A negative count is treated as an empty domain.
  int32_t count = std::max(GetMailBoxCount(domain), 0);
  // Without a search, only the page's records are read, with one usage call for the whole range.
  if (query.search.empty()) {
    listing.page = PageOf(static_cast<size_t>(count), query.page);
    int32_t first = static_cast<int32_t>(listing.page.first), n = static_cast<int32_t>(listing.page.shown);
    const std::vector<core::MailBoxUsage> usage = core::ReadMailBoxUsage(domain, first, n);
    for (int32_t i = first; i < first + n; ++i) {
      std::optional<MailBoxView> view = ReadMailBox(domain, i);
      // An unreadable record is skipped, so a page may show fewer than page.shown mailboxes; usage
      // stays aligned by position from first.
      if (!view) continue;
      if (static_cast<size_t>(i - first) < usage.size()) view->usage = usage[static_cast<size_t>(i - first)];
      listing.shown.emplace_back(i, std::move(*view));
    }
    return listing;
  }
  // With a search, every record of the domain is read to count the matches. The page's records are
  // then read again, with one usage call each.
  std::string search = core::LowerCase(query.search);
  std::vector<int32_t> matching;
  for (int32_t i = 0; i < count; ++i) {
    std::optional<core::MailBoxRecord> record = core::ReadMailBoxRecord(domain, i);
    if (record && (Matches(record->name, search) || Matches(record->aliases, search))) matching.push_back(i);
  }
  listing.page = PageOf(matching.size(), query.page);
  for (size_t k = listing.page.first; k < listing.page.first + listing.page.shown; ++k) {
    std::optional<MailBoxView> view = ReadMailBox(domain, matching[k]);
    if (!view) continue;
    const std::vector<core::MailBoxUsage> usage = core::ReadMailBoxUsage(domain, matching[k], 1);
    if (!usage.empty()) view->usage = usage[0];
    listing.shown.emplace_back(matching[k], std::move(*view));
  }
  return listing;
}

// Null or kNone gives no banner; done and failed banners differ only in class and role.
std::string FeedbackBanner(const Feedback* feedback) {
  if (!feedback || feedback->kind == Feedback::Kind::kNone) return {};
  return (feedback->kind == Feedback::Kind::kDone ? kDoneBannerStart : kFailedBannerStart) +
         HtmlEscape(feedback->text) + kBannerEnd;
}

// log.lines are already newest first. matched counts every matching line, so the note says when
// only the newest were kept.
std::string LogLines(const LogView& log, const std::string& search) {
  std::string out = "<p class=\"pager\">" + Thousands(log.matched) + (log.matched == 1 ? " line" : " lines");
  if (!search.empty()) out += " with &ldquo;" + HtmlEscape(search) + "&rdquo;";
  out += ", newest first";
  if (log.matched > log.lines.size()) out += "; the newest " + Thousands(log.lines.size()) + " shown";
  out += "</p>";
  out += kLogStart;
  for (const std::string& line : log.lines) out += HtmlEscape(line) + "\n";
  out += kLogEnd;
  return out;
}

// One expansion: the values it has looked up so far are kept for the rest
// of it, the domain's settings read only when a tag needs them, a list read
// once for the list and its pager.
class Expansion {
 public:
  // Keeps references, not copies: the names, item and context must outlive the Expansion. That
  // holds for the temporaries and loop variables its list methods pass.
  Expansion(const std::string& domainName, const std::string& mailBoxName, const TemplateItem& item,
            const PageContext& context, std::optional<int32_t> domainIndex = std::nullopt)
      : domainName_(domainName), mailBoxName_(mailBoxName), item_(item), context_(context),
        domainIndex_(domainIndex) {}

  std::string Run(const std::vector<Segment>& segments) {
    // A page for one mailbox gets its view here, only when no list item supplies one, a mailbox
    // name is set and some tag needs it. An unknown name leaves ownView_ empty, and the mailbox
    // tags then write nothing.
    if (!item_.mailBox && !mailBoxName_.empty() && UsesMailBoxTag(segments)) {
      int32_t index = MailBoxNameToIndex(DomainIndex(), mailBoxName_.c_str());
      if (index >= 0) {
        ownView_ = ReadMailBox(DomainIndex(), index);
        if (ownView_) {
          // The name shown is the one requested, in place of the stored record's.
          ownView_->name = mailBoxName_;
          const std::vector<core::MailBoxUsage> usage = core::ReadMailBoxUsage(DomainIndex(), index, 1);
          if (!usage.empty()) ownView_->usage = usage[0];
        }
      }
    }
    std::string out;
    // Segments are produced in order, so a date format tag affects only the dates after it.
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
  // Looked up by name on first need, unless the constructor was given the index.
  int32_t DomainIndex() {
    if (!domainIndex_) domainIndex_ = DomainNameToIndex(domainName_.c_str());
    return *domainIndex_;
  }

  const core::DomainSettings& Settings() {
    if (!settings_) settings_ = core::ReadDomainSettings(DomainIndex());
    return *settings_;
  }

  const MailBoxListing& MailBoxes() {
    if (!mailBoxes_) mailBoxes_ = ListMailBoxes(DomainIndex(), context_.list);
    return *mailBoxes_;
  }

  const QueueListing& Queue() {
    if (!queue_) queue_ = ListQueue(context_.list);
    return *queue_;
  }

  // A list item's mailbox takes precedence over the page's own mailbox.
  const MailBoxView* View() const { return item_.mailBox ? item_.mailBox : ownView_ ? &*ownView_ : nullptr; }

  // Tags that need a mailbox view or a queue record write nothing when there is none.
  void Produce(Tag tag, std::string& out) {
    const MailBoxView* view = View();
    const queue::QueueRecord* q = item_.queueRecord;
    switch (tag) {
      case Tag::kAliasList: if (view) out += HtmlEscape(view->aliases); break;
      case Tag::kCopyTo: out += HtmlEscape(Settings().copyTo); break;
      // longDates_ is not passed to nested expansions, which start with short dates, so a list's
      // sub-template must set its own format.
      case Tag::kDateFormatLong: longDates_ = true; break;
      case Tag::kDateFormatShort: longDates_ = false; break;
      case Tag::kDomainCount: out += std::to_string(DomainCount()); break;
      case Tag::kDomainList: DomainList(out); break;
      case Tag::kDomainName: out += HtmlEscape(domainName_); break;
      case Tag::kErrorVal:
        if (context_.feedback && context_.feedback->kind == Feedback::Kind::kFailed)
          out += HtmlEscape(context_.feedback->text);
        break;
      case Tag::kLogList: LogList(out); break;
      case Tag::kKest: out += kProductText; break;
      case Tag::kMailBoxCount: out += std::to_string(GetMailBoxCount(DomainIndex())); break;
      case Tag::kMailBoxList: MailBoxList(out); break;
      case Tag::kMailBoxName: if (view) out += HtmlEscape(view->name); break;
      case Tag::kMailBoxQuota:
        // A quota of 0 shows as "no limit".
        if (view) out += view->quota == 0 ? kNoLimitText : HtmlEscape(FormatByteSize(view->quota));
        break;
      case Tag::kMailBoxLastFromIp:
        // A zero address shows as "Never".
        if (view) out += platform::IsZeroAddress(view->lastFrom) ? kNeverText : DottedAddress(view->lastFrom);
        break;
      case Tag::kMailBoxLastFromDate: if (view) out += FormatDate(view->lastFromDate, longDates_); break;
      case Tag::kMailBoxPassword: break;  // a password never leaves the server
      case Tag::kMailBoxSize:
        // usage is present only where a caller read it, and a negative size shows as 0.
        if (view && view->usage) out += FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(view->usage->size, 0)));
        break;
      case Tag::kMailBoxMessages:
        if (view && view->usage) out += std::to_string(view->usage->messages);
        break;
      case Tag::kMailBoxQuotaInput: if (view) out += HtmlEscape(QuotaInputText(view->quota)); break;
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
      case Tag::kQAge: if (q) out += FormatAge(platform::NowDateTime() - q->DateSent); break;
      case Tag::kQSubject: if (q) out += HtmlEscape(QueueSubject(item_.fileName)); break;
      case Tag::kQRetry: if (q) out += kRetryFormStart + HtmlEscape(item_.fileName) + kRetryFormEnd; break;
      case Tag::kQPager:
        // The queue pager links back to the requesting page's path, or to /queue.html when none is
        // given.
        out += Pager(Queue().page, context_.pagePath.empty() ? kQueuePage : context_.pagePath, context_.list.search,
                     "entry", "entries");
        break;
      case Tag::kMailBoxPager:
        // The domain name is percent-encoded in the path of the mailbox pager's links.
        out += Pager(MailBoxes().page, "/domain/" + QueryEscape(domainName_) + "/index.html", context_.list.search,
                     "mailbox", "mailboxes");
        break;
      case Tag::kFeedback: out += FeedbackBanner(context_.feedback); break;
      case Tag::kDomainDefault: if (Settings().isDefault) out += kDefaultBadge; break;
      case Tag::kSearch: out += HtmlEscape(context_.list.search); break;
      case Tag::kLogName: if (context_.log) out += HtmlEscape(context_.log->name); break;
      case Tag::kLogLines: if (context_.log) out += LogLines(*context_.log, context_.list.search); break;
      case Tag::kLogout: if (context_.loginEnabled) out += kLogoutForm; break;
      case Tag::kDnsRecords: out += HtmlEscape(DomainDnsRecords(domainName_)); break;
    }
  }

  void DomainList(std::string& out) {
    // The sub-template is read and parsed once for the whole list. Each domain then gets its own
    // Expansion, with its index passed in so it is not looked up by name, and its settings read
    // afresh.
    std::string text = ReadTemplate(PageFilePath(kDomainListTemplate));
    std::vector<Segment> sub = Parse(text);
    int32_t count = DomainCount();
    for (int32_t i = 0; i < count; ++i) {
      std::string name = core::DomainNameOf(i);
      // The temporary Expansion refers to name, which lives until the end of this statement.
      out += Expansion(name, "", TemplateItem{}, context_, i).Run(sub);
    }
  }

  void MailBoxList(std::string& out) {
    std::string text = ReadTemplate(PageFilePath(kMailBoxListTemplate));
    std::vector<Segment> sub = Parse(text);
    int32_t domain = DomainIndex();
    // Domain settings are handed to each item, and the first ones read are taken back, so the list
    // reads them at most once. Every item has the list's domain, so the value is the same.
    for (const auto& [index, view] : MailBoxes().shown) {
      TemplateItem item{&view, nullptr, {}};
      Expansion nested(domainName_, mailBoxName_, item, context_, domain);
      nested.settings_ = settings_;
      out += nested.Run(sub);
      if (!settings_) settings_ = nested.settings_;
    }
  }

  void QueueList(const char* templateName, std::string& out) {
    std::string text = ReadTemplate(PageFilePath(templateName));
    std::vector<Segment> sub = Parse(text);
    for (const queue::QueueEntry& entry : Queue().shown) {
      TemplateItem item{nullptr, &entry.Record, entry.Name};
      // ReadTemplate strips line breaks, so each entry's output is ended with CRLF here.
      Expansion nested(domainName_, mailBoxName_, item, context_, domainIndex_);
      out += nested.Run(sub);
      out += "\r\n";
    }
  }

  // Newest first: day logs are named by their date.
  void LogList(std::string& out) {
    std::vector<std::string> names = platform::ListFilesByExtension(context_.logDirectory, ".log");
    // Sorted descending by lowercased name, so date-named logs list newest first.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return core::LowerCase(a) > core::LowerCase(b); });
    for (const std::string& name : names) {
      std::string shown = HtmlEscape(name);
      // The escaped name serves as both the link target under logs/ and the link text.
      out += kLogLinkStart + shown + kLogLinkMiddle + shown + kLogLinkEnd;
    }
  }

  // References to the caller's objects; see the constructor.
  const std::string& domainName_;
  const std::string& mailBoxName_;
  const TemplateItem& item_;
  const PageContext& context_;
  std::optional<int32_t> domainIndex_;
  std::optional<core::DomainSettings> settings_;
  std::optional<MailBoxView> ownView_;
  std::optional<MailBoxListing> mailBoxes_;
  std::optional<QueueListing> queue_;
  bool longDates_ = false;
};

}  // namespace

std::string ExpandTemplate(std::string_view text, const std::string& domainName,
                           const std::string& mailBoxName, const TemplateItem& item,
                           const PageContext& context) {
  // The parsed segments are views into text, which the caller keeps alive across the call.
  return Expansion(domainName, mailBoxName, item, context).Run(Parse(text));
}

std::string ReadTemplate(const std::string& path) {
  // An empty path, from PageFilePath failing to resolve, or a file that cannot be opened gives
  // empty text and so an empty list item.
  if (path.empty()) return {};
  std::optional<platform::File> file = platform::File::Open(path, platform::File::kRead);
  if (!file) return {};
  std::string content;
  char buffer[8192];
  // Reads in 8 KiB chunks until Read returns 0 or less.
  for (long n; (n = file->Read(buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<size_t>(n));
  std::string joined;
  joined.reserve(content.size());
  // Every CR and LF is dropped, joining the file into one line. Markup that relies on line breaks
  // loses them, and a tag name broken across lines is rejoined.
  for (char c : content)
    if (c != '\r' && c != '\n') joined += c;
  return joined;
}

// Decimal units, switching at 500 of each. 499 gives "499 bytes"; 1536 gives "     1.5K", because
// %8.1f pads the number to eight characters; 2,000,000 gives "     2.0M".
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
  // The span goes through float before rounding. Up to 60 seconds it shows seconds, and beyond
  // that whole minutes rounded down: 0.01 of a day is 864 seconds, "14m".
  float seconds = static_cast<float>(days * 60 * 60 * 24);
  long n = std::lrint(seconds);
  if (n <= 60) return std::to_string(n) + "s";
  return std::to_string(n / 60) + "m";
}

std::string FormatAge(double days) {
  // Negative ages show as "0s". 1.5 days is 129,600 seconds, "1d 12h"; 5,400 seconds is "1h 30m".
  int64_t seconds = std::max<int64_t>(0, std::llround(days * 86400));
  auto two = [](int64_t n) { return core::TwoDigits(static_cast<int>(n)); };
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h " + two(seconds / 60 % 60) + "m";
  return std::to_string(seconds / 86400) + "d " + two(seconds / 3600 % 24) + "h";
}

std::string QueueSubject(std::string_view entryName) {
  std::optional<std::string> path = queue::BodyPathOf(entryName);
  std::optional<platform::File> file = path ? platform::File::Open(*path, platform::File::kRead) : std::nullopt;
  if (!file) return {};
  // Only the first kSubjectWindow bytes are read, and a short read shrinks head to what came.
  std::string head(kSubjectWindow, '\0');
  long n = file->ReadAt(head.data(), head.size(), 0);
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::string subject;
  bool inSubject = false;
  for (size_t start = 0; start < head.size();) {
    size_t end = head.find('\n', start);
    // A last line with no newline inside the window is not looked at.
    if (end == std::string::npos) break;
    std::string_view line(head.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header
    bool continued = line.front() == ' ' || line.front() == '\t';
    // Folded continuation lines are appended with their leading whitespace; a later Subject header
    // replaces an earlier one.
    if (inSubject && continued) {
      subject += line;
    } else {
      // The header name must be "subject:" exactly, case aside, with no space before the colon.
      inSubject = line.size() >= 8 && core::EqualsNoCase(line.substr(0, 8), "subject:");
      if (inSubject) subject = std::string(line.substr(8));
    }
  }
  size_t first = subject.find_first_not_of(" \t");
  subject = first == std::string::npos ? std::string() : subject.substr(first);
  // Control characters, including the tabs of folded lines, become spaces.
  for (char& c : subject)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return core::Truncated(subject, kMaxSubject);
}

LogView ReadLogView(const std::string& path, const std::string& name, const std::string& search) {
  LogView view;
  view.name = name;
  std::optional<platform::File> file = platform::File::Open(path, platform::File::kRead);
  if (!file) return view;
  view.found = true;
  // found is set once the file opens, even if it is empty; only the last kMaxLogBytes are read.
  int64_t size = std::max<int64_t>(file->Size(), 0);
  int64_t from = std::max<int64_t>(0, size - kMaxLogBytes);
  std::string text(static_cast<size_t>(size - from), '\0');
  long n = file->ReadAt(text.data(), text.size(), from);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::string lowerSearch = core::LowerCase(search);
  size_t end = text.size();
  // Reading began mid-file, so the text through the first newline is a partial line and is
  // dropped.
  if (from > 0) text.erase(0, std::min(text.find('\n') + 1, text.size()));  // a cut first line
  end = text.size();
  // Walks back from the end, so lines come newest first. Empty lines are skipped and not counted;
  // matched counts every match, while lines stops growing at kMaxLogLines.
  while (end > 0) {
    size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string_view line(text.data() + start, end - start);
    // end moves to the newline before this line, or to 0 at the first line.
    end = start == 0 ? 0 : start - 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty() || (!lowerSearch.empty() && !Matches(line, lowerSearch))) continue;
    ++view.matched;
    if (view.lines.size() < kMaxLogLines) view.lines.emplace_back(line);
  }
  return view;
}

// Escapes the five characters that matter in element text and in attribute values quoted with
// either quote sign.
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
  // An empty string when ResolveUnder returns no path, which ReadTemplate then reads as no text.
  return platform::ResolveUnder(HtmlDir(), relative).value_or(std::string());
}

}  // namespace webadmin
