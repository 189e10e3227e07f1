// Template expansion against a real store and a real queue directory: every
// tag as a row of template text and expected output, the lists with their
// sub-templates, sizes and spans at their boundaries, and escaping.
#include <gtest/gtest.h>
#include <stdlib.h>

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

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class TemplateTest : public ::testing::Test {
 protected:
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

  void TearDown() override {
    EXPECT_EQ(mailbox::admin::ResetStore(), mailbox::admin::Result::kOk);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string Expand(const std::string& text, const std::string& domain = "dom1.test",
                     const std::string& mailbox = "", const TemplateItem& item = {}) {
    return ExpandTemplate(text, domain, mailbox, item, context_);
  }

  fs::path dir_;
  PageContext context_{kMailErrorLocked, ""};
};

TEST_F(TemplateTest, TagsProduceTheirValues) {
  const int32_t john = OpenMailBox("john@dom1.test", nullptr, nullptr, 0);
  ASSERT_GE(john, 0);
  const std::string message = "Subject: x\r\n\r\nhi\r\n";
  ASSERT_EQ(SendMessage(john, message.data(), static_cast<int32_t>(message.size()), 0), 0);
  CloseMailBox(john);
  struct Row {
    std::string text, domain, mailbox, expected;
  };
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
      {"^errorval", "", "", "Mailbox locked"},
      {"^mailboxname/^mailboxpassword/^aliaslist/^mailboxquota", "dom1.test", "John",
       "John/pw&lt;1&gt;/j,jj/     1.5K"},
      {"^mailboxlastfromip ^mailboxlastfromdate ^dateformatlong^mailboxlastfromdate^dateformatshort ^mailboxlastfromdate",
       "dom1.test", "john", "Never 99/12/30 99/12/30 00:00:00 99/12/30"},
      {"^mailboxsize/^mailboxmessages", "dom1.test", "amy", "0 bytes/0"},
      {"^mailboxsize/^mailboxmessages", "dom1.test", "john", "18 bytes/1"},
      {"^aliaslist|^mailboxname", "dom1.test", "nobody", "|"},
      {"^aliaslist", "dom1.test", "john", ""},  // no ^mailbox tag: no mailbox is read
      {"^qsource^qdelete", "", "", ""},        // queue tags without an entry
      {"^domainlist", "", "", "[b.test:0][dom1.test:2]"},
      {"^mailboxlist", "dom1.test", "", "(amy 0 bytes 0dom1.test)(john      1.5K 1dom1.test)"},
  };
  for (const Row& row : rows) EXPECT_EQ(Expand(row.text, row.domain, row.mailbox), row.expected) << row.text;
}

TEST_F(TemplateTest, DomainSettingsAreShownEscaped) {
  std::string relay = "<b>\"x\"&'y'";
  DomainInfo info{};
  info.Size = sizeof(DomainInfo);
  info.Mask = kDomainFieldRelayTo;
  info.DomainIndex = DomainNameToIndex("dom1.test");
  info.RelayTo = relay.data();
  info.RelayToSize = static_cast<int32_t>(relay.size() + 1);
  SetDomainInfo(&info);
  EXPECT_EQ(Expand("^relayto|^copyto|^webmasteraccount"), "&lt;b&gt;&quot;x&quot;&amp;&#39;y&#39;||");
  EXPECT_EQ(Expand("^relayto", "no.such.domain"), "");
}

TEST_F(TemplateTest, QueueTagsAndListEscapeOutsideText) {
  std::string body = "Subject: x\r\n\r\nhi\r\n";
  ASSERT_TRUE(queue::QueueMessageFromBuffer("<rcpt>@x.test", "a^domainname&b@y.test", "",
                                            {reinterpret_cast<const uint8_t*>(body.data()), body.size()}));
  queue::QueueSearch search;
  std::optional<queue::QueueEntry> entry = search.Next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(Expand("^qmaillist"), "<a^domainname&amp;b@y.test>&lt;rcpt&gt;@x.test|" + entry->Name + "\r\n");

  queue::QueueRecord record = entry->Record;
  record.ResolveTo.Set("\"><script>");
  record.LastError.Set("451 <later>");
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
  const Retry retries[] = {{90.0 / 86400, "1m"}, {45.0 / 86400, "45s"}, {-1.0 / 86400, "0"}};
  for (const Retry& r : retries) {
    record.NextRetry = now + r.offsetDays;
    EXPECT_EQ(Expand("^qnextretry", "", "", item), r.expected) << r.expected;
  }
  record.NextRetry = platform::ToDateTime({2031, 4, 5, 6, 7, 8, 0, 0});
  record.DateSent = record.NextRetry;
  EXPECT_EQ(Expand("^qnextretry ^dateformatlong^qdatesent", "", "", item), "31/04/05 31/04/05 06:07:08");
}

TEST_F(TemplateTest, LogListSortsAndEscapesNames) {
  Write(dir_ / "logs/b.log", "");
  Write(dir_ / "logs/A<x>.LOG", "");
  Write(dir_ / "logs/c.txt", "");
  context_.logDirectory = (dir_ / "logs").string() + "/";
  EXPECT_EQ(Expand("^loglist"),
            "<a href=\"logs/A&lt;x&gt;.LOG\">A&lt;x&gt;.LOG</a><br>\r\n<a href=\"logs/b.log\">b.log</a><br>\r\n");
}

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

TEST(ReadTemplateTest, JoinsLinesAndMissingFileIsEmpty) {
  fs::path path = fs::temp_directory_path() / "kest-web-read.html";
  Write(path, "a\r\nb\nc\r");
  EXPECT_EQ(webadmin::ReadTemplate(path.string()), "abc");
  fs::remove(path);
  EXPECT_EQ(webadmin::ReadTemplate(path.string()), "");
}

}  // namespace
