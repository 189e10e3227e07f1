// Request parsing: form fields, Content-Length spellings, the checks a
// request passes before it reads a file or runs an action, and the next
// retry date of the queue form.
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "webadmin/Actions.h"
#include "webadmin/PostData.h"
#include "webadmin/RequestChecks.h"

namespace {

using webadmin::TPostData;

TEST(PostDataTest, FieldsAreMatchedWholeAndDecoded) {
  TPostData form;
  form.DomainName = "kept from before";
  form.Parse("POST /index.html HTTP/1.1\r\nHost: x\r\n\r\nOtherDomainName=y&ACTION=CreateDomain&domainname=a+b%20c&CopyTo");
  EXPECT_EQ(form.Action, "CreateDomain");
  EXPECT_EQ(form.DomainName, "a b c");
  EXPECT_EQ(form.CopyTo, "");
  EXPECT_EQ(form.MailBoxName, "");  // every POST overwrites every field
  EXPECT_EQ(form.FormValue("otherdomainname"), "y");
}

TEST(PostDataTest, ContentLengthSpellings) {
  struct Row {
    std::string header;
    int64_t expected;
  };
  const Row rows[] = {
      {"Content-Length: 12", 12}, {"Content_Length: 12", 12}, {"ContentLength: 12", 12},
      {"content-length:12", 12},  {"Content-Length: x1", 0},  {"Content-Length: 99999999999999999", 0},
      {"X-Other: 5", 0},
  };
  for (const Row& row : rows) {
    TPostData form;
    form.Parse("POST / HTTP/1.1\r\n" + row.header + "\r\n\r\nContent-Length: 7");
    EXPECT_EQ(form.ContentLength(), row.expected) << row.header;
  }
}

TEST(RequestChecksTest, PathsThatLeaveTheirDirectoryAreRefused) {
  for (const char* path : {"/../kest.cfg", "/domain/..", "/./index.html", "/%2e%2e/kest.cfg", "/%2E./x",
                           "/%252e%252e/x", "/a\\b", "/a%5cb", "/a%00.html", "/logs/../kest.cfg"})
    EXPECT_FALSE(webadmin::IsSafePath(path)) << path;
  for (const char* path : {"/", "/index.html", "/domain/dom1/account/john/index.html", "/logs/2026-12-07.log",
                           "/a..b.html", "/msgQue1a.tmi"})
    EXPECT_TRUE(webadmin::IsSafePath(path)) << path;
}

TEST(RequestChecksTest, HostNamesThisServerOnly) {
  for (const char* host : {"127.0.0.1:8080", "10.1.2.3", "localhost:8080", "LOCALHOST", "mail.example.org",
                           "[::1]:80", ""})
    EXPECT_TRUE(webadmin::IsOwnHost(host, "mail.example.org")) << host;
  for (const char* host : {"attacker.test", "attacker.test:8080", "127.0.0.1.attacker.test", "1.2.3.4.5",
                           "localhost.attacker.test", "99999999999.0.0.1", "0001.2.3.4"})
    EXPECT_FALSE(webadmin::IsOwnHost(host, "mail.example.org")) << host;
}

TEST(RequestChecksTest, FormsArePostedFromThisServerOnly) {
  struct Row {
    const char *host, *origin, *referer;
    bool accepted;
  };
  const Row rows[] = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080", "", true},
      {"127.0.0.1:8080", "", "http://127.0.0.1:8080/queue.html", true},
      {"localhost", "http://localhost:80", "", true},
      {"127.0.0.1:8080", "", "", true},
      {"127.0.0.1:8080", "http://attacker.test", "http://127.0.0.1:8080/", false},
      {"127.0.0.1:8080", "http://127.0.0.1:9090", "", false},
      {"127.0.0.1:8080", "null", "", false},
      {"127.0.0.1:8080", "", "http://attacker.test/x?http://127.0.0.1:8080/", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(webadmin::IsSameOrigin(row.host, row.origin, row.referer), row.accepted)
        << row.host << " " << row.origin << " " << row.referer;
}

TEST(ActionsTest, NextRetryDates) {
  double days = 0;
  ASSERT_TRUE(webadmin::ParseDateTime("31/04/05 06:07:08", days));
  EXPECT_EQ(days, platform::ToDateTime({2031, 4, 5, 6, 7, 8, 0, 0}));
  ASSERT_TRUE(webadmin::ParseDateTime("2031-04-05T06:07", days));
  EXPECT_EQ(days, platform::ToDateTime({2031, 4, 5, 6, 7, 0, 0, 0}));
  ASSERT_TRUE(webadmin::ParseDateTime(" 99/12/31 ", days));
  EXPECT_EQ(days, platform::ToDateTime({1999, 12, 31, 0, 0, 0, 0, 0}));
  for (const char* text : {"", "tomorrow", "31/13/05", "31/04/05 25:00", "31/04/05 06:07:08x", "131/04/05"})
    EXPECT_FALSE(webadmin::ParseDateTime(text, days)) << text;
}

}  // namespace
