// Template expansion against a real store and a real queue directory: every
// tag as a row of template text and expected output, the lists with their
// sub-templates, sizes and spans at their boundaries, and escaping.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/Paths.h"
#include "core/WireForm.h"
#include "mailbox/MailBox.h"
#include "mailbox/MailBoxAdmin.h"
#include "platform/Clock.h"
#include "queue/QueueFiles.h"
#include "webadmin/Templates.h"

namespace {

namespace fs = std::filesystem;
using webadmin::ExpandTemplate;
using webadmin::PageContext;
using webadmin::TemplateItem;

// Parent folders are created first, and binary mode keeps CR LF as written.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class TemplateTest : public ::testing::Test {
 protected:
  // KEST_MAILBOX_DIR must point into the fresh temporary folder before ResetStore runs, so that
  // the store is emptied there. SetProgramDir gets a trailing slash; HTML templates and Queue
  // files are then written under that folder. The list templates use CR LF and LF to show that the
  // lines are joined before expansion. The mailbox template puts ^mailboxpassword inside to prove
  // it expands to nothing.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kest-web-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::setenv("KEST_MAILBOX_DIR", (dir_ / "store").c_str(), 1);
    ASSERT_EQ(mailbox::admin::ResetStore(), mailbox::admin::Result::kOk);
    core::SetProgramDir(dir_.string() + "/");
    fs::create_directories(dir_ / "Queue");
    fs::create_directories(dir_ / "logs");
    Write(dir_ / "HTML/DomainList.html", "[^domainname:\r\n^mailboxcount]");
    Write(dir_ / "HTML/Domain/MailBoxList.html",
          "(^mailboxname ^mailboxquota ^mailboxmessages\n^mailboxpassword^domainname)");
    Write(dir_ / "HTML/QueueItem.html", "<^qsource>^qdestination|^qfilename");
    ASSERT_EQ(CreateDomain("dom1.test"), 0);
    ASSERT_EQ(CreateDomain("b.test"), 0);
    ASSERT_EQ(mailbox::admin::AddMailBox("john@dom1.test", "pw<1>", 1499, "j,jj"), mailbox::admin::Result::kOk);
    ASSERT_EQ(mailbox::admin::AddMailBox("amy@dom1.test", "x", 0, ""), mailbox::admin::Result::kOk);
  }

  // The store is reset while the variable still points here, before the folder itself is removed.
  void TearDown() override {
    EXPECT_EQ(mailbox::admin::ResetStore(), mailbox::admin::Result::kOk);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The defaults expand against dom1.test, with no mailbox, no queue item and this fixture's
  // context.
  std::string Expand(const std::string& text, const std::string& domain = "dom1.test",
                     const std::string& mailbox = "", const TemplateItem& item = {}) {
    return ExpandTemplate(text, domain, mailbox, item, context_);
  }

  fs::path dir_;
  webadmin::Feedback feedback_;
  // The lambda ties the context to this fixture's feedback_, so the feedback tests see what the
  // tags print.
  PageContext context_ = [this] {
    PageContext context;
    context.feedback = &feedback_;
    return context;
  }();
};

// Delivering one message gives john a size and a count. "Subject: x\r\n\r\nhi\r\n" is 18 bytes.
TEST_F(TemplateTest, TagsProduceTheirValues) {
  const int32_t john = OpenMailBox("john@dom1.test", nullptr, nullptr, 0);
  ASSERT_GE(john, 0);
  const std::string message = "Subject: x\r\n\r\nhi\r\n";
  ASSERT_EQ(SendMessage(john, message.data(), static_cast<int32_t>(message.size()), 0), 0);
  CloseMailBox(john);
  struct Row {
    std::string text, domain, mailbox, expected;
  };
  // Tag names ignore case, unknown tags and a lone "^" vanish, and text after a tag stays.
  // ^mailboxname echoes the name as given ("John") while the mailbox itself is still found, as its
  // aliases show. John's quota of 1499 shows as "     1.5K" and as "1499" in the input; amy's 0
  // shows as "no limit" and an empty input. The date-format tags switch the date tags that follow
  // between date only and date with time. The lists come sorted by name.
  const Row rows[] = {
      {"Domains: ^domaincount.", "", "", "Domains: 2."},
      {"^DomainCount", "", "", "2"},
      {"^domainname2", "dom1.test", "", "dom1.test2"},
      {"^domainname1.", "dom1.test", "", "."},
      {"5 ^ 3", "", "", "5  3"},
      {"^nosuchtag.", "", "", "."},
      {"end ^domainname", "b.test", "", "end b.test"},
      {"^mailboxcount", "dom1.test", "", "2"},
      {"^kest", "", "", "Kest"},
      {"^errorval^feedback", "", "", ""},  // nothing happened: no banner, no stale error
      {"^mailboxname/^mailboxpassword/^aliaslist/^mailboxquota/^mailboxquotainput", "dom1.test", "John",
       "John//j,jj/     1.5K/1499"},  // the password never reaches a page
      {"^mailboxquota/^mailboxquotainput|", "dom1.test", "amy", "no limit/|"},
      {"^domainname^domaindefault", "dom1.test", "", "dom1.test<span class=\"badge\">default</span>"},
      {"^domaindefault", "b.test", "", ""},
      {"^mailboxlastfromip ^mailboxlastfromdate ^dateformatlong^mailboxlastfromdate^dateformatshort ^mailboxlastfromdate",
       "dom1.test", "john", "Never 99/12/30 99/12/30 00:00:00 99/12/30"},
      {"^mailboxsize/^mailboxmessages", "dom1.test", "amy", "0 bytes/0"},
      {"^mailboxsize/^mailboxmessages", "dom1.test", "john", "18 bytes/1"},
      {"^aliaslist|^mailboxname", "dom1.test", "nobody", "|"},
      {"^aliaslist", "dom1.test", "john", ""},  // no ^mailbox tag: no mailbox is read
      {"^qsource^qdelete", "", "", ""},        // queue tags without an entry
      {"^domainlist", "", "", "[b.test:0][dom1.test:2]"},
      {"^mailboxlist", "dom1.test", "", "(amy no limit 0dom1.test)(john      1.5K 1dom1.test)"},
  };
  for (const Row& row : rows) EXPECT_EQ(Expand(row.text, row.domain, row.mailbox), row.expected) << row.text;
}

// The banner says what the request did, in its own words, escaped; the
// error tag shows a failure only.
TEST_F(TemplateTest, FeedbackOfThisRequestOnly) {
  // Failed fills both the banner and ^errorval with the escaped text. The Done call after it
  // replaces the banner, and ^errorval is then empty again.
  feedback_.Failed("mailbox joe@shop.test exists <now>");
  EXPECT_EQ(Expand("^feedback|^errorval"),
            "<p class=\"banner failed\" role=\"alert\">mailbox joe@shop.test exists &lt;now&gt;</p>|"
            "mailbox joe@shop.test exists &lt;now&gt;");
  feedback_.Done("Domain shop.test created.");
  EXPECT_EQ(Expand("^feedback|^errorval"), "<p class=\"banner done\" role=\"status\">Domain shop.test created.</p>|");
  // The logout button appears only when login is enabled in the context.
  context_.loginEnabled = true;
  EXPECT_NE(Expand("^logout").find("value=\"Logout\""), std::string::npos);
  context_.loginEnabled = false;
  EXPECT_EQ(Expand("^logout"), "");
}

// A list of 120 mailboxes shows 50 a page; a search finds names and
// aliases; the pager leads to the neighbouring pages of the same search.
TEST_F(TemplateTest, MailBoxListsAreSearchedAndPaged) {
  // The mailboxes are named u000 to u119, and only u007 gets the alias "Sales", so a search can
  // find it through the alias alone.
  for (int i = 0; i < 120; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "u%03d", i);
    ASSERT_EQ(mailbox::admin::AddMailBox(std::string(name) + "@b.test", "pw", 0, i == 7 ? "Sales" : ""),
              mailbox::admin::Result::kOk);
  }
  // A one-tag template makes each list a plain comma-separated run of names.
  Write(dir_ / "HTML/Domain/MailBoxList.html", "^mailboxname,");
  struct Row {
    std::string search;
    int32_t page;
    std::string list, pager;
  };
  std::string firstPage, lastPage;
  for (int i = 0; i < 50; ++i) firstPage += "u0" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ",";
  for (int i = 100; i < 120; ++i) lastPage += "u" + std::to_string(i) + ",";
  // An empty pager in a row means that row's pager is not checked. Page 99 is past the end and
  // shows the last page, 101 to 120. The search ignores case ("SALES"), and "u11" finds u110 to
  // u119. The search text is escaped in the pager.
  const Row rows[] = {
      {"", 1, firstPage,
       "<p class=\"pager\">Showing 1&ndash;50 of 120 mailboxes <a href=\"/domain/b.test/index.html?page=2\">next "
       "&rsaquo;</a></p>"},
      {"", 3, lastPage,
       "<p class=\"pager\">Showing 101&ndash;120 of 120 mailboxes <a href=\"/domain/b.test/index.html?page=2\">"
       "&lsaquo; previous</a></p>"},
      {"", 99, lastPage, ""},
      {"SALES", 1, "u007,", "<p class=\"pager\">Showing 1&ndash;1 of 1 mailbox matching &ldquo;SALES&rdquo;</p>"},
      {"u11", 1, "u110,u111,u112,u113,u114,u115,u116,u117,u118,u119,", ""},
      {"nobody", 1, "", "<p class=\"pager\">No mailboxes matching &ldquo;nobody&rdquo;</p>"},
      {"o'b <x>", 2, "", "<p class=\"pager\">No mailboxes matching &ldquo;o&#39;b &lt;x&gt;&rdquo;</p>"},
  };
  for (const Row& row : rows) {
    context_.list = {row.search, row.page};
    EXPECT_EQ(Expand("^mailboxlist", "b.test"), row.list) << row.search << " " << row.page;
    if (!row.pager.empty()) {
      EXPECT_EQ(Expand("^mailboxpager", "b.test"), row.pager) << row.search << " " << row.page;
    }
  }
  // A pager link for a search carries q before page, with the "&" escaped as "&amp;".
  context_.list = {"u0", 1};
  EXPECT_NE(Expand("^mailboxpager", "b.test").find("href=\"/domain/b.test/index.html?q=u0&amp;page=2\""),
            std::string::npos);
}

// Oldest entry first, 50 a page, found by sender, recipient or error; an
// entry shows its age and its message's Subject.
TEST_F(TemplateTest, QueueListsAreSearchedPagedAndShowAgeAndSubject) {
  // Entries are named by hex index, Que0000 to Que003B. Entry i was sent i + 1 minutes ago (1/1440
  // of a day per minute). Entry 30 has the O'Brien sender and entry 59 the error. Each body folds
  // its Subject over two lines and has a second Subject after the blank line. Only the header one
  // is shown, unfolded and escaped.
  double now = platform::NowDateTime();
  for (int i = 0; i < 60; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "Que%04X", i);
    queue::QueueRecord record;
    record.DateSent = now - (i + 1) / 1440.0;  // entry i is i + 1 minutes old
    record.Destination.Set("r" + std::to_string(i) + "@far.test");
    record.Source.Set(i == 30 ? "o'brien@far.example" : "s@here.test");
    record.LastError.Set(i == 59 ? "550 mailbox unavailable" : "");
    queue::QueueRecordBytes bytes;
    queue::EncodeQueueRecord(record, bytes);
    Write(dir_ / "Queue" / (std::string(name) + ".tmi"), std::string(bytes.begin(), bytes.end()));
    Write(dir_ / "Queue" / (std::string(name) + ".tmp"),
          "Received: x\r\nSubject: Report\r\n no. " + std::to_string(i) + " <b>\r\nFrom: a\r\n\r\nSubject: no\r\n");
  }
  Write(dir_ / "HTML/QueueItem.html", "^qfilename ^qage ^qsubject;");
  context_.list = {"", 1};
  std::string first = Expand("^qmaillist");
  // Entry 59 (Que003B) is 60 minutes old, so it leads page 1 with the age "1h 00m". Each of the 50
  // entries on the page ends in CR LF.
  EXPECT_EQ(first.substr(0, first.find("\r\n")), "Que003B.tmi 1h 00m Report no. 59 &lt;b&gt;;") << "the oldest first";
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 50);
  // Page 2 holds the remaining 10 entries, 9 down to 0, still oldest first.
  context_.list = {"", 2};
  EXPECT_EQ(Expand("^qmaillist"), "Que0009.tmi 10m Report no. 9 &lt;b&gt;;\r\n"
                                  "Que0008.tmi 9m Report no. 8 &lt;b&gt;;\r\n"
                                  "Que0007.tmi 8m Report no. 7 &lt;b&gt;;\r\n"
                                  "Que0006.tmi 7m Report no. 6 &lt;b&gt;;\r\n"
                                  "Que0005.tmi 6m Report no. 5 &lt;b&gt;;\r\n"
                                  "Que0004.tmi 5m Report no. 4 &lt;b&gt;;\r\n"
                                  "Que0003.tmi 4m Report no. 3 &lt;b&gt;;\r\n"
                                  "Que0002.tmi 3m Report no. 2 &lt;b&gt;;\r\n"
                                  "Que0001.tmi 2m Report no. 1 &lt;b&gt;;\r\n"
                                  "Que0000.tmi 1m Report no. 0 &lt;b&gt;;\r\n");
  EXPECT_EQ(Expand("^qpager"),
            "<p class=\"pager\">Showing 51&ndash;60 of 60 entries <a href=\"/queue.html?page=1\">&lsaquo; "
            "previous</a></p>");
  // The search ignores case and looks at sender, recipient and last error. The first 11 characters
  // are the file name: entry 30 is Que001E, 59 is Que003B and 12 is Que000C.
  for (const auto& [search, found] : std::vector<std::pair<std::string, std::string>>{
           {"O'BRIEN", "Que001E.tmi"}, {"unavailable", "Que003B.tmi"}, {"r12@", "Que000C.tmi"}}) {
    context_.list = {search, 1};
    EXPECT_EQ(Expand("^qmaillist").substr(0, 11), found) << search;
  }
  // Below a minute the age is shown in seconds (59.4 s gives "59s"), below a day in hours and
  // padded minutes, and beyond that in days and padded hours. A negative age shows as "0s".
  EXPECT_EQ(webadmin::FormatAge(59.4 / 86400), "59s");
  EXPECT_EQ(webadmin::FormatAge(3 / 24.0 + 5 / 1440.0), "3h 05m");
  EXPECT_EQ(webadmin::FormatAge(2 + 4 / 24.0), "2d 04h");
  EXPECT_EQ(webadmin::FormatAge(-1), "0s");
}

// The queue page keeps records between pages; a record rewritten by the
// queue thread shows its new values on the next page, however soon.
TEST_F(TemplateTest, QueuePagesShowRecordsAsTheyAreNow) {
  Write(dir_ / "HTML/QueueItem.html", "^qfilename ^qlasterror;");
  const fs::path index = dir_ / "Queue/Que5.tmi";
  auto writeRecord = [&](const std::string& lastError) {
    queue::QueueRecord record;
    record.LastError.Set(lastError);
    queue::QueueRecordBytes bytes;
    queue::EncodeQueueRecord(record, bytes);
    Write(index, std::string(bytes.begin(), bytes.end()));
  };
  writeRecord("first");
  EXPECT_EQ(Expand("^qmaillist"), "Que5.tmi first;\r\n");
  writeRecord("second");
  EXPECT_EQ(Expand("^qmaillist"), "Que5.tmi second;\r\n") << "rewritten within the same second";
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // settled: kept from now on
  EXPECT_EQ(Expand("^qmaillist"), "Que5.tmi second;\r\n");
  // After waiting, the record counts as kept, yet a new write must still show on the next
  // expansion.
  writeRecord("third");
  EXPECT_EQ(Expand("^qmaillist"), "Que5.tmi third;\r\n") << "rewritten after it was kept";
  // Once its index file is gone, the entry must drop from the list.
  fs::remove(index);
  EXPECT_EQ(Expand("^qmaillist"), "");
}

TEST_F(TemplateTest, LogViewIsNewestFirstAndFiltered) {
  std::string log;
  for (int i = 1; i <= 2500; ++i) log += "line " + std::to_string(i) + (i % 1000 == 0 ? " <Deleted>" : "") + "\r\n";
  Write(dir_ / "logs/2026-12-07.log", log);
  webadmin::LogView view = webadmin::ReadLogView((dir_ / "logs/2026-12-07.log").string(), "2026-12-07.log", "");
  ASSERT_TRUE(view.found);
  EXPECT_EQ(view.matched, 2500u);
  ASSERT_EQ(view.lines.size(), webadmin::kMaxLogLines);
  EXPECT_EQ(view.lines.front(), "line 2500");
  EXPECT_EQ(view.lines.back(), "line 501");
  // The filter ignores case, so "deleted" finds "<Deleted>".
  view = webadmin::ReadLogView((dir_ / "logs/2026-12-07.log").string(), "2026-12-07.log", "deleted");
  EXPECT_EQ(view.lines, (std::vector<std::string>{"line 2000 <Deleted>", "line 1000 <Deleted>"}));
  context_.log = &view;
  context_.list.search = "deleted";
  // ^loglines escapes each line and ends it with LF alone inside the pre block.
  EXPECT_EQ(Expand("^logname|^loglines"),
            "2026-12-07.log|<p class=\"pager\">2 lines with &ldquo;deleted&rdquo;, newest first</p><pre class=\"log\">"
            "line 2000 &lt;Deleted&gt;\nline 1000 &lt;Deleted&gt;\n</pre>");
  EXPECT_FALSE(webadmin::ReadLogView((dir_ / "logs/none.log").string(), "none.log", "").found);
}

TEST_F(TemplateTest, DomainSettingsAreShownEscaped) {
  std::string relay = "<b>\"x\"&'y'";
  // Size must hold the struct's size, and Mask selects which fields SetDomainInfo applies.
  // RelayToSize counts the terminating NUL, hence the + 1.
  DomainInfo info{};
  info.Size = sizeof(DomainInfo);
  info.Mask = kDomainFieldRelayTo;
  info.DomainIndex = DomainNameToIndex("dom1.test");
  info.RelayTo = relay.data();
  info.RelayToSize = static_cast<int32_t>(relay.size() + 1);
  SetDomainInfo(&info);
  // All five HTML-special characters are escaped. Copy-to and webmaster, never set, stay empty.
  EXPECT_EQ(Expand("^relayto|^copyto|^webmasteraccount"), "&lt;b&gt;&quot;x&quot;&amp;&#39;y&#39;||");
  EXPECT_EQ(Expand("^relayto", "no.such.domain"), "");
}

TEST_F(TemplateTest, QueueTagsAndListEscapeOutsideText) {
  std::string body = "Subject: x\r\n\r\nhi\r\n";
  // Going by the expected output below, the first argument becomes the destination and the second
  // the source.
  ASSERT_TRUE(queue::QueueMessageFromBuffer("<rcpt>@x.test", "a^domainname&b@y.test", "",
                                            {reinterpret_cast<const uint8_t*>(body.data()), body.size()}));
  queue::QueueSearch search;
  std::optional<queue::QueueEntry> entry = search.Next();
  ASSERT_TRUE(entry);
  // Literal template text (the "<" and ">") is kept as it stands while values are escaped. A "^"
  // inside a value is printed, not expanded again.
  EXPECT_EQ(Expand("^qmaillist"), "<a^domainname&amp;b@y.test>&lt;rcpt&gt;@x.test|" + entry->Name + "\r\n");

  queue::QueueRecord record = entry->Record;
  record.ResolveTo.Set("\"><script>");
  record.LastError.Set("451 <later>");
  // The item's record is a changed copy of the entry's record, so these tags read the copy rather
  // than the file on disk.
  TemplateItem item{nullptr, &record, entry->Name};
  // The size of the body as stored, in the form it is sent in.
  EXPECT_EQ(Expand("^qresolvetotext ^qlasterror ^qfilename ^qsize ^qretries", "", "", item),
            "&quot;&gt;&lt;script&gt; 451 &lt;later&gt; " + entry->Name + " " +
                webadmin::FormatByteSize(static_cast<uint32_t>(core::NormalizedWire(body).size())) + " 0");
  EXPECT_EQ(Expand("^qresolveto", "", "", item),
            "<form action=\"index.html\" method=\"post\"><Input TYPE=\"HIDDEN\" NAME=\"Action\" "
            "Value=\"SetResolveTo\"><Input TYPE=\"HIDDEN\" NAME=\"QFileName\" Value=\"" + entry->Name +
                "\"><Input TYPE=\"TEXT\" NAME=\"ResolveTo\" Value=\"&quot;&gt;&lt;script&gt;\">"
                "<Input Type=\"Submit\" NAME=\"Button\" Value=\"Set\"></form>");
  EXPECT_EQ(Expand("^qdelete", "", "", item),
            "<form action=\"index.html\" method=\"post\"><Input TYPE=\"HIDDEN\" NAME=\"Action\" "
            "Value=\"DeleteMessage\"><Input TYPE=\"HIDDEN\" NAME=\"QFileName\" Value=\"" + entry->Name +
                "\"><Input Type=\"Submit\" NAME=\"Button\" Value=\"Delete\"></form>");

  double now = platform::NowDateTime();
  struct Retry {
    double offsetDays;
    std::string expected;
  };
  // Ninety seconds ahead shows as whole minutes, 45 seconds as seconds, and a time already past as
  // "0".
  const Retry retries[] = {{90.0 / 86400, "1m"}, {45.0 / 86400, "45s"}, {-1.0 / 86400, "0"}};
  for (const Retry& r : retries) {
    record.NextRetry = now + r.offsetDays;
    EXPECT_EQ(Expand("^qnextretry", "", "", item), r.expected) << r.expected;
  }
  // A retry this far ahead is shown as a short date instead of a span. After ^dateformatlong, the
  // send date also carries the time.
  record.NextRetry = platform::ToDateTime({2031, 4, 5, 6, 7, 8, 0, 0});
  record.DateSent = record.NextRetry;
  EXPECT_EQ(Expand("^qnextretry ^dateformatlong^qdatesent", "", "", item), "31/04/05 31/04/05 06:07:08");
}

// Newest day first: day logs are named by their date.
TEST_F(TemplateTest, LogListSortsAndEscapesNames) {
  // Only names ending in ".log", in any case, are listed, so c.txt is left out. Names are sorted
  // in falling order, so "b.log" comes before "A<x>.LOG". Each name is escaped in both the link
  // and its text.
  Write(dir_ / "logs/b.log", "");
  Write(dir_ / "logs/A<x>.LOG", "");
  Write(dir_ / "logs/c.txt", "");
  context_.logDirectory = (dir_ / "logs").string() + "/";
  EXPECT_EQ(Expand("^loglist"),
            "<a href=\"logs/b.log\">b.log</a><br>\r\n<a href=\"logs/A&lt;x&gt;.LOG\">A&lt;x&gt;.LOG</a><br>\r\n");
}

// Below 500 bytes a size is shown in bytes. From 500 on it is shown to one decimal in K, M or G,
// padded to nine characters. 499999 still shows as "500.0K", and 500000 turns to "0.5M". A span of
// up to 60 seconds is shown in seconds. Beyond that it is whole minutes rounded down, even for a
// full day ("1440m").
TEST(FormatTest, ByteSizesAndTimeSpansAtTheirBoundaries) {
  EXPECT_EQ(webadmin::FormatByteSize(499), "499 bytes");
  EXPECT_EQ(webadmin::FormatByteSize(500), "     0.5K");
  EXPECT_EQ(webadmin::FormatByteSize(1499), "     1.5K");
  EXPECT_EQ(webadmin::FormatByteSize(499999), "   500.0K");
  EXPECT_EQ(webadmin::FormatByteSize(500000), "     0.5M");
  EXPECT_EQ(webadmin::FormatByteSize(500000000), "     0.5G");
  EXPECT_EQ(webadmin::FormatByteSize(4294967295u), "     4.3G");
  EXPECT_EQ(webadmin::FormatByteSize(12000000000u), "    12.0G");
  EXPECT_EQ(webadmin::FormatTimeSpan(60.0 / 86400), "60s");
  EXPECT_EQ(webadmin::FormatTimeSpan(61.0 / 86400), "1m");
  EXPECT_EQ(webadmin::FormatTimeSpan(119.0 / 86400), "1m");
  EXPECT_EQ(webadmin::FormatTimeSpan(1.0), "1440m");
}

// Every CR and LF is removed, whether alone or as a pair. A missing file reads as an empty
// template.
TEST(ReadTemplateTest, JoinsLinesAndMissingFileIsEmpty) {
  fs::path path = fs::temp_directory_path() / "kest-web-read.html";
  Write(path, "a\r\nb\nc\r");
  EXPECT_EQ(webadmin::ReadTemplate(path.string()), "abc");
  fs::remove(path);
  EXPECT_EQ(webadmin::ReadTemplate(path.string()), "");
}

}  // namespace
