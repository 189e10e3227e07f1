// Request parsing: the head of a request read strictly, form fields, the
// checks a request passes before it reads a file or runs an action, what
// the forms may set, the next retry date of the queue form, and the
// administrator's password hash and sessions.
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "webadmin/Actions.h"
#include "webadmin/AdminLogin.h"
#include "webadmin/FormChecks.h"
#include "webadmin/HttpRequest.h"
#include "webadmin/PostData.h"
#include "webadmin/RequestChecks.h"

namespace {

using webadmin::HeadState;
using webadmin::TPostData;

// Form fields are matched to their names whole but without regard to case: "domainname" sets
// DomainName, while "OtherDomainName" does not, and stays readable only through FormValue. "+" and
// "%20" both become a space, and a field with no "=" (CopyTo) becomes empty. A percent escape is
// decoded once only: "%2541" gives "%41", not the letter that "%41" would stand for.
TEST(PostDataTest, FieldsAreMatchedWholeAndDecodedAsBrowsersEncode) {
  TPostData form;
  // A value set before Parse must not survive it; DomainName is checked below against the posted
  // text.
  form.DomainName = "kept from before";
  form.Parse("OtherDomainName=y&ACTION=CreateDomain&domainname=a+b%20c&CopyTo&MailBoxPassword=it%27s+50%2541off"
             "&AliasList=%C3%A9t%C3%A9%2Cb");
  EXPECT_EQ(form.Action, "CreateDomain");
  EXPECT_EQ(form.DomainName, "a b c");
  EXPECT_EQ(form.CopyTo, "");
  EXPECT_EQ(form.MailBoxName, "");  // every POST overwrites every field
  EXPECT_EQ(form.MailBoxPassword, "it's 50%41off");
  EXPECT_EQ(form.AliasList, "\xC3\xA9t\xC3\xA9,b");
  EXPECT_EQ(form.FormValue("otherdomainname"), "y");
}

// Each row gives raw head bytes and the fields the parser must find. Blank lines before the
// request line are skipped, and the query is split off at "?". Two Content-Length headers are
// accepted only because they agree. The spellings with an underscore or without a hyphen count as
// Content-Length too. A chunked body sets transferEncoding and leaves contentLength at 0.
TEST(RequestHeadTest, WellFormedRequests) {
  struct Row {
    std::string bytes;
    std::string method, path, query;
    int64_t contentLength;
    bool transferEncoding;
  };
  const Row rows[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/", "", 0, false},
      {"\r\n\r\nGET /queue.html?q=joe&page=2 HTTP/1.0\r\n\r\n", "GET", "/queue.html", "q=joe&page=2", 0, false},
      {"POST /index.html HTTP/1.1\r\nContent-Length: 12\r\n\r\nAction=x", "POST", "/index.html", "", 12, false},
      {"POST / HTTP/1.1\r\ncontent-length:7\r\nContent-Length: 7\r\n\r\n", "POST", "/", "", 7, false},
      {"POST / HTTP/1.1\r\nContent_Length: 12\r\n\r\n", "POST", "/", "", 12, false},
      {"POST / HTTP/1.1\r\nContentLength: 12\r\n\r\n", "POST", "/", "", 12, false},
      {"OPTIONS /x HTTP/1.1\r\nX-Other: 5\r\n\r\n", "OPTIONS", "/x", "", 0, false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n", "POST", "/", "", 0, true},
  };
  // The head may be complete while its body is not: the third row declares 12 bytes but carries
  // only 8, and still parses as complete.
  for (const Row& row : rows) {
    webadmin::HeadParse parse = webadmin::ParseRequestHead(row.bytes);
    ASSERT_EQ(parse.state, HeadState::kComplete) << row.bytes;
    EXPECT_EQ(parse.head.method, row.method) << row.bytes;
    EXPECT_EQ(parse.head.path, row.path) << row.bytes;
    EXPECT_EQ(parse.head.query, row.query) << row.bytes;
    EXPECT_EQ(parse.head.contentLength, row.contentLength) << row.bytes;
    EXPECT_EQ(parse.head.transferEncoding, row.transferEncoding) << row.bytes;
    // head.size must end just after the blank line, so the body starts at that offset. For the
    // first row, the request line (16 bytes), "Host: x\r\n" (9) and the blank line (2) give a size
    // of 27; the last four of those 27 bytes are CR LF CR LF.
    EXPECT_EQ(row.bytes.substr(0, parse.head.size).substr(parse.head.size - 4), "\r\n\r\n") << row.bytes;
  }
}

// Refused as soon as the fault has arrived, whether or not a blank line
// follows; a head still arriving waits.
TEST(RequestHeadTest, MalformedAndIncompleteRequests) {
  // Each entry is refused whether or not its blank line has arrived yet. Among them are a header
  // line without CR, a version other than 1.0 or 1.1, a double space and a path without a leading
  // slash. There are also non-ASCII bytes in the method, a Content-Length that is not a number, is
  // empty, overflows or disagrees with a second one, and a method-length token that never meets a
  // space.
  const char* malformed[] = {
      "GET /index.html\r\n",                        // HTTP/0.9
      "GET / HTTP/1.1\nHost: x\n\n",                // bare LF
      "GET / HTTP/1.1\r\nHost: x\n",                // bare LF in a header
      "GET / HTTP/1.1\r\nHost: x\r\n y\r\n\r\n",    // folded header line
      "GET / HTTP/1.1\r\nno colon\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",
      "GET index.html HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1 extra\r\n\r\n",
      "G\xC3\x89T / HTTP/1.1\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: x1\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 99999999999999999\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n",
      "Action=CreateDomain&DomainName=x",          // a body where a request line belongs
      "GETTINGLONGERTHANAMETHOD",
  };
  for (const char* bytes : malformed)
    EXPECT_EQ(webadmin::ParseRequestHead(bytes).state, HeadState::kMalformed) << bytes;
  // The string is built with its length, 19 bytes, because a plain C string would end at the NUL
  // inside the path and would read as incomplete instead.
  EXPECT_EQ(webadmin::ParseRequestHead(std::string("GET /\0 HTTP/1.1\r\n\r\n", 19)).state, HeadState::kMalformed);
  // These are prefixes of a valid head, including empty input and a lone CR LF (a skipped blank
  // line). Each must wait for more bytes rather than be refused. "GET" waits here while the
  // over-long token above is refused.
  for (const char* bytes : {"", "G", "GET", "GET / HTTP/1.1", "GET / HTTP/1.1\r", "GET / HTTP/1.1\r\nHost: x\r\n", "\r\n"})
    EXPECT_EQ(webadmin::ParseRequestHead(bytes).state, HeadState::kIncomplete) << bytes;
}

// HeaderValue finds a name in any case and drops the space after the colon; an empty header gives
// an empty value. CookieValue trims the space after "abc" and matches whole names only, so
// "kest_sessionx" is not "kest_session". QueryValue decodes "+" and "%27", and matches whole keys:
// "page" does not match "pages", nor "q" match "xq".
TEST(RequestHeadTest, HeaderQueryAndCookieValues) {
  std::string block = "Host: a:80\r\nCookie: x=1; kest_session=abc ; y=2\r\nEmpty:\r\n";
  EXPECT_EQ(webadmin::HeaderValue(block, "host"), "a:80");
  EXPECT_EQ(webadmin::HeaderValue(block, "empty"), "");
  EXPECT_EQ(webadmin::CookieValue(webadmin::HeaderValue(block, "Cookie"), "kest_session"), "abc");
  EXPECT_EQ(webadmin::CookieValue("kest_sessionx=1", "kest_session"), "");
  EXPECT_EQ(webadmin::QueryValue("q=o%27brien+x&page=2&pages=9", "q"), "o'brien x");
  EXPECT_EQ(webadmin::QueryValue("q=1&page=2&pages=9", "page"), "2");
  EXPECT_EQ(webadmin::QueryValue("xq=1", "q"), "");
}

// Refused: "." and ".." segments, whether written plainly, percent-encoded in either case or
// encoded twice ("%252e"); a backslash, raw or as "%5c"; and an encoded NUL. Dots inside a name
// ("a..b.html") are allowed.
TEST(RequestChecksTest, PathsThatLeaveTheirDirectoryAreRefused) {
  for (const char* path : {"/../kest.cfg", "/domain/..", "/./index.html", "/%2e%2e/kest.cfg", "/%2E./x",
                           "/%252e%252e/x", "/a\\b", "/a%5cb", "/a%00.html", "/logs/../kest.cfg"})
    EXPECT_FALSE(webadmin::IsSafePath(path)) << path;
  for (const char* path : {"/", "/index.html", "/domain/dom1/account/john/index.html", "/logs/2026-12-07.log",
                           "/a..b.html", "/msgQue1a.tmi"})
    EXPECT_TRUE(webadmin::IsSafePath(path)) << path;
}

// Accepted: dotted IPv4 literals, localhost in any case, the configured name, a bracketed IPv6
// loopback, each with or without a port, and an empty Host. Refused: other names, including names
// that only begin with an IP literal or with localhost, a five-part address, a part too large for
// a byte, and a zero-padded part.
TEST(RequestChecksTest, HostNamesThisServerOnly) {
  for (const char* host : {"127.0.0.1:8080", "10.1.2.3", "localhost:8080", "LOCALHOST", "mail.example.org",
                           "[::1]:80", ""})
    EXPECT_TRUE(webadmin::IsOwnHost(host, "mail.example.org")) << host;
  for (const char* host : {"attacker.test", "attacker.test:8080", "127.0.0.1.attacker.test", "1.2.3.4.5",
                           "localhost.attacker.test", "99999999999.0.0.1", "0001.2.3.4"})
    EXPECT_FALSE(webadmin::IsOwnHost(host, "mail.example.org")) << host;
}

// When Origin is present it alone decides: it must equal the scheme, host and port of Host, with
// port 80 implied for "localhost". That is why the fifth row fails despite a matching Referer.
// Without Origin, Referer must begin with that origin; a match inside its query does not count.
// The text "null" is refused, and a request with neither header is accepted.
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

// A domain name is made of letters, digits, dots and hyphens, with no empty label at either end or
// between dots. A 64-letter label is refused, and so is a 254-letter name. Mailbox names also
// allow "_", "+", "=" and inner single dots, up to 64 characters.
TEST(FormChecksTest, NamesPasswordsAndTexts) {
  for (const char* name : {"shop.test", "a-1.example", "x"}) EXPECT_EQ(webadmin::DomainNameProblem(name), "") << name;
  EXPECT_EQ(webadmin::DomainNameProblem("bad_name.test"), "a domain name may hold letters, digits, dots and hyphens");
  for (const char* name : {"", ".a", "a..b", "a."}) EXPECT_NE(webadmin::DomainNameProblem(name), "") << name;
  EXPECT_NE(webadmin::DomainNameProblem(std::string(64, 'a') + ".test"), "");
  EXPECT_NE(webadmin::DomainNameProblem(std::string(254, 'a')), "");
  for (const char* name : {"joe", "j.o_e-1+x=y"}) EXPECT_EQ(webadmin::MailBoxNameProblem(name), "") << name;
  for (const char* name : {"", "jo e", ".joe", "joe.", "j..oe", "jo@e"})
    EXPECT_NE(webadmin::MailBoxNameProblem(name), "") << name;
  EXPECT_NE(webadmin::MailBoxNameProblem(std::string(65, 'j')), "");
  // The third argument says whether a password is required: an empty pair passes only when it is
  // not. Matching passwords of 255 characters pass, and 256 are refused.
  EXPECT_EQ(webadmin::MailBoxPasswordProblem("", "", false), "");
  EXPECT_EQ(webadmin::MailBoxPasswordProblem("", "", true), "enter the new mailbox's password twice");
  EXPECT_EQ(webadmin::MailBoxPasswordProblem("it's", "it\"s", false), "the two passwords differ");
  EXPECT_EQ(webadmin::MailBoxPasswordProblem("a\nb", "a\nb", false), "a password may not hold control characters");
  EXPECT_EQ(webadmin::MailBoxPasswordProblem(std::string(255, 'p'), std::string(255, 'p'), true), "");
  EXPECT_NE(webadmin::MailBoxPasswordProblem(std::string(256, 'p'), std::string(256, 'p'), true), "");
  // TextProblem takes the limit from its caller and names the field in its message.
  // AliasListProblem lets CR, LF and tab through as separators, but not NUL.
  EXPECT_EQ(webadmin::TextProblem("Relay to", std::string(255, 'r'), 255), "");
  EXPECT_EQ(webadmin::TextProblem("Relay to", std::string(256, 'r'), 255), "Relay to may have at most 255 characters");
  EXPECT_EQ(webadmin::TextProblem("Relay to", std::string("a\0b", 3), 255), "Relay to may not hold control characters");
  EXPECT_EQ(webadmin::AliasListProblem("a, b\r\nc\td"), "");
  EXPECT_NE(webadmin::AliasListProblem(std::string("a\0b", 3)), "");
  // An empty ResolveTo is allowed. Otherwise it must be four dotted decimal parts of 0 to 255,
  // with no padding and no trailing dot or space.
  for (const char* address : {"", "10.0.0.1", "255.255.255.255"}) EXPECT_EQ(webadmin::ResolveToProblem(address), "");
  for (const char* address : {"10.0.0", "10.0.0.256", "a.b.c.d", "10.0.0.1.", "1.2.3.4 ", "0001.2.3.4"})
    EXPECT_NE(webadmin::ResolveToProblem(address), "") << address;
}

// K, M and G are powers of 1000 in either case. "no limit", in any case and with surrounding
// spaces, means 0. A fraction needs a unit, and the result must fit an int32_t: "2.1G" is
// 2100000000 and fits, while "3G" and 2147483648 do not. "1.2345M" is refused even though it would
// be a whole number of bytes.
TEST(FormChecksTest, QuotasAsTypedAndShown) {
  struct Row {
    const char* text;
    int64_t bytes;  // -1: refused
  };
  const Row rows[] = {
      {"", 0},          {"0", 0},          {"no limit", 0},  {" No Limit ", 0},     {"1499", 1499},
      {"50M", 50000000}, {"50m", 50000000}, {"2.5K", 2500},    {"1G", 1000000000},    {"2147483647", 2147483647},
      {"2.1G", 2100000000}, {"2147483648", -1}, {"3G", -1},      {"5X", -1},          {"1.5", -1},
      {"-1", -1},       {"M", -1},         {"99999999999999999999", -1}, {"1.2345M", -1},
  };
  for (const Row& row : rows) {
    std::string problem;
    // On refusal, ParseQuota returns no value and fills problem; the test requires both.
    std::optional<int32_t> quota = webadmin::ParseQuota(row.text, problem);
    if (row.bytes < 0) {
      EXPECT_FALSE(quota) << row.text;
      EXPECT_NE(problem, "") << row.text;
    } else {
      ASSERT_TRUE(quota) << row.text << ": " << problem;
      EXPECT_EQ(*quota, row.bytes) << row.text;
    }
  }
  // QuotaInputText turns a quota back into text that ParseQuota accepts. 0 becomes empty, 50000000
  // divides by 1000000 and becomes "50M", 2000 becomes "2K", and 1499 stays in bytes.
  EXPECT_EQ(webadmin::QuotaInputText(0), "");
  EXPECT_EQ(webadmin::QuotaInputText(50000000), "50M");
  EXPECT_EQ(webadmin::QuotaInputText(1499), "1499");
  EXPECT_EQ(webadmin::QuotaInputText(2000), "2K");
}

// ParseDateTime accepts a two-digit-year form with slashes and an optional time, and an ISO form
// with "T" and no seconds. Spaces around the text are trimmed. The expected values show that the
// two two-digit years land in different centuries. It refuses a 13th month, hour 25, trailing text
// and a three-digit year.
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

// The stored text starts with a scheme prefix and does not contain the password. Hashing the same
// password twice gives different texts, yet both verify. Near misses fail: a changed character,
// one letter short, or a trailing space. Stored texts that do not parse or that name another
// scheme verify nothing, not even an empty password.
TEST(AdminLoginTest, PasswordIsKeptAsAHashAndChecked) {
  std::string stored = webadmin::HashAdminPassword("it's-a-secret");
  ASSERT_TRUE(stored.rfind("pbkdf2-sha256$", 0) == 0) << stored;
  EXPECT_EQ(stored.find("secret"), std::string::npos);
  EXPECT_NE(stored, webadmin::HashAdminPassword("it's-a-secret")) << "every hash has its own salt";
  EXPECT_TRUE(webadmin::VerifyAdminPassword("it's-a-secret", stored));
  for (const char* wrong : {"it\"s-a-secret", "", "it's-a-secre", "it's-a-secret "})
    EXPECT_FALSE(webadmin::VerifyAdminPassword(wrong, stored)) << wrong;
  for (const char* broken : {"", "pbkdf2-sha256$0$00$00", "md5$1$00$00", "pbkdf2-sha256$1000$zz$00"})
    EXPECT_FALSE(webadmin::VerifyAdminPassword("", broken)) << broken;
  // AdminPasswordProblem refuses a password that is too short or that holds a control character.
  EXPECT_NE(webadmin::AdminPasswordProblem("short"), "");
  EXPECT_NE(webadmin::AdminPasswordProblem("long enough\n"), "");
  EXPECT_EQ(webadmin::AdminPasswordProblem("long enough"), "");
}

// Tokens are 32 characters long and differ between openings. A session is valid only with the
// password hash it was opened under. It ends after about 30 minutes without use, and after 12
// hours however often it is used.
TEST(AdminLoginTest, SessionsEndByLogoutIdleTimeLifetimeAndPasswordChange) {
  using namespace std::chrono_literals;
  webadmin::AdminSessions sessions;
  webadmin::SteadyTime t0{};
  std::string a = sessions.Open("hash1", t0), b = sessions.Open("hash1", t0);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(sessions.Valid(a, "hash1", t0 + 29min));
  EXPECT_FALSE(sessions.Valid(a, "hash2", t0 + 29min)) << "a new password ends the session";
  EXPECT_FALSE(sessions.Valid(b, "hash1", t0 + 31min)) << "unused for 31 minutes";
  // Uses 29 minutes apart keep the session idle-valid. The last one falls at 696 minutes (11h
  // 36m), so the refusal at 12h 1m comes from the lifetime, not from idleness.
  for (auto t = t0 + 29min; t < t0 + 12h; t += 29min) ASSERT_TRUE(sessions.Valid(a, "hash1", t));
  EXPECT_FALSE(sessions.Valid(a, "hash1", t0 + 12h + 1min)) << "past its lifetime";
  std::string c = sessions.Open("hash1", t0);
  sessions.Close(c);
  EXPECT_FALSE(sessions.Valid(c, "hash1", t0));
  EXPECT_FALSE(sessions.Valid("", "hash1", t0));
  // Opening a session with an empty hash must not yield a usable token.
  EXPECT_FALSE(sessions.Valid(sessions.Open("", t0), "", t0)) << "no password, no session";
}

}  // namespace
