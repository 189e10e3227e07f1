// HTTP conversations with the real program over raw loopback sockets: the
// request handling (bodies on every method, refused methods, transfer
// encodings, bare line feeds, HTTP/0.9, query strings, long paths), the
// headers on every answer, queue entry names that try to leave the queue,
// what every action says it did, mailboxes made, changed and deleted on the
// pages, a peer off the white list, and the path log rules.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "queue/QueueFiles.h"
#include "tests/support/KestInstance.h"

namespace {

using namespace std::chrono_literals;
using kesttest::KestInstance;
using kesttest::LineClient;

struct Response {
  std::string statusLine;
  std::string headers;  // the header lines, each ended by CR LF
  std::string body;
};

// One whole response: header block, then Content-Length bytes (none for an
// answer to HEAD).
Response ReadResponse(LineClient& client, bool head = false) {
  Response r;
  r.statusLine = client.ReadLine();
  size_t length = 0;
  // A header line is stored with CR LF put back, so tests can look for a whole line such as
  // "Connection: close\r\n".
  for (std::string line; !(line = client.ReadLine()).empty() && line != "<no reply>";) {
    r.headers += line + "\r\n";
    // rfind with position 0 tests for a prefix, and 16 is the length of "Content-Length: ". Only
    // this exact spelling is honoured in answers. std::stoul throws on a value that does not start
    // with a digit, which fails the test.
    if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
  }
  // An answer to HEAD still carries the length of the page a GET would get. Reading that many
  // bytes would swallow the next response, which is what RequestHandling checks.
  if (!head) r.body = client.ReadBytes(length);
  return r;
}

// Counts possibly overlapping matches, because each search resumes one character after the last
// hit: "aa" occurs twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A minimal HTTP/1.1 request with no body and no Connection header, so the server keeps the
// connection open for the next one.
std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Every form goes to /index.html with a Content-Length taken from the body's size:
// "Action=NoSuchAction" gives Content-Length: 19.
std::string Post(const std::string& body) {
  return "POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The text of the page's banner (or, on a page without one, of its error
// paragraph), with the characters the page escapes unescaped.
std::string Banner(const std::string& body) {
  // Matched as a prefix of the class attribute, so any banner variant counts. An error paragraph
  // is used only when no banner exists.
  size_t start = body.find("<p class=\"banner");
  if (start == std::string::npos) start = body.find("<p class=\"error\">");
  // An empty result means the page shows no message at all; the later tests compare against "" for
  // exactly that.
  if (start == std::string::npos) return {};
  // Skips past the closing > of the opening tag; the text runs to the next </p>, with any inner
  // markup kept as it is.
  start = body.find('>', start) + 1;
  std::string text = body.substr(start, body.find("</p>", start) - start);
  // &amp; comes last, so "&amp;lt;" turns into "&lt;" and not into "<".
  const std::pair<std::string, std::string> references[] = {
      {"&#39;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [reference, character] : references)
    for (size_t at; (at = text.find(reference)) != std::string::npos;) text.replace(at, reference.size(), character);
  return text;
}

// One server instance serves every test in the suite, and what one test stores stays for the
// others. Each test therefore uses domain, mailbox and entry names of its own.
class WebAdminConversationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kest_ = new KestInstance({"whitelist 127.0.0.1", "serverhostname localhost"}, {}, false);
    // The page templates are copied into the instance directory before Start, so the server finds
    // them from its first request.
    kesttest::RunCommand(std::string("cp -r '") + KEST_SOURCE_DIR + "/HTML' '" + kest_->Dir() + "/'");
    kest_->Start();
    // Waiting for this log line keeps the first test from connecting before the web port listens.
    ASSERT_TRUE(kest_->WaitForLog("WebAdmin Server attached to 127.0.0.1:"));
  }
  static void TearDownTestSuite() {
    delete kest_;
    kest_ = nullptr;
  }

  // Opens a new connection for each call. The client goes out of scope after one response, so no
  // state on the connection carries over.
  static Response Exchange(const std::string& request) {
    LineClient client(kest_->webPort);
    client.Send(request);
    return ReadResponse(client);
  }

  // A queue entry as the queue writes it (the index renamed into place
  // whole), not due for years, so the queue thread leaves it alone.
  static void AddQueueEntry(const std::string& name, const std::string& sender, const std::string& body) {
    queue::QueueRecord record;
    record.DateSent = 46000;
    record.NextRetry = 99999;
    record.Source.Set(sender);
    record.Destination.Set("far@nowhere.test");
    queue::QueueRecordBytes bytes;
    queue::EncodeQueueRecord(record, bytes);
    // The entry lives in the instance's Queue directory. The body file is written before the
    // index, so an index never names a body that is not there yet.
    const std::string base = kest_->Dir() + "/Queue/" + name;
    kesttest::WriteFile(base + ".tmp", body);
    kesttest::WriteFile(base + ".new", std::string(bytes.begin(), bytes.end()));
    // The index is written under .new and then renamed to .tmi. Within one filesystem the rename
    // puts the whole record in place at once, so the queue never reads half of it.
    std::filesystem::rename(base + ".new", base + ".tmi");
  }

  static KestInstance* kest_;
};

// Set in SetUpTestSuite and freed in TearDownTestSuite; null outside the suite's run.
KestInstance* WebAdminConversationTest::kest_ = nullptr;

TEST_F(WebAdminConversationTest, TwoGetsInOnePacketAreAnsweredInOrder) {
  LineClient client(kest_->webPort);
  // Both requests go out in one send, so the server must split pipelined requests itself and
  // answer them in turn on the same connection.
  client.Send(Get("/logs.html") + Get("/nothere.html"));
  Response first = ReadResponse(client);
  EXPECT_EQ(first.statusLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(Contains(first.body, "<h1>Day logs</h1>"));
  EXPECT_TRUE(Contains(first.headers, "Content-Type: text/html; charset=utf-8\r\n"));
  EXPECT_TRUE(kesttest::Matches("Date: *, * * * *:*:* GMT\r\n*", first.headers)) << first.headers;
  Response second = ReadResponse(client);
  EXPECT_EQ(second.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(Contains(second.body, "The requested URL /nothere.html was not found on this server.")) << second.body;
  // The 404 page names the requested URL but not the directory the server looked in.
  EXPECT_FALSE(Contains(second.body, kest_->Dir()));  // the local path is never shown
}

TEST_F(WebAdminConversationTest, PostWaitsForItsBody) {
  std::string body = "Action=CreateDomain&DomainName=wait.test";
  std::string request = Post(body);
  LineClient client(kest_->webPort);
  // Everything except the last 10 bytes of the body. After 300 ms the log must still lack the
  // action, which shows a partial body is held and not acted on.
  client.Send(request.substr(0, request.size() - 10));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(Contains(kest_->LogText(), "CreateDomain wait.test"));
  client.Send(request.substr(request.size() - 10));
  Response r = ReadResponse(client);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(Contains(r.body, "Domain wait.test created"));
  EXPECT_TRUE(kest_->WaitForLog("] : CreateDomain wait.test"));

  // Again: the store already has it, the page says so.
  client.Send(request);
  r = ReadResponse(client);
  EXPECT_TRUE(Contains(r.body, "Domain wait.test was not created"));
  EXPECT_TRUE(Contains(r.body, "wait.test already exists"));
  EXPECT_TRUE(kest_->WaitForLog("] : CreateDomain wait.test failed: wait.test already exists"));
}

// The body is as long as Content-Length says (also under two older
// spellings), split over any number of packets; without one a POST has no
// body, and what follows its head is the next request.
TEST_F(WebAdminConversationTest, ContentLengthSpellingsAndMissingHeader) {
  // The last spelling has no space after the colon. Each spelling gets its own domain (cl0.test to
  // cl3.test), since the store is shared.
  const char* spellings[] = {"Content-Length: ", "Content_Length: ", "ContentLength: ", "Content-Length:"};
  int n = 0;
  for (const char* spelling : spellings) {
    std::string domain = "cl" + std::to_string(n++) + ".test";
    std::string body = "Action=CreateDomain&DomainName=" + domain;
    LineClient client(kest_->webPort);
    client.Send(std::string("POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n") + spelling +
                std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(Contains(kest_->LogText(), "CreateDomain " + domain)) << spelling;
    client.Send(body.substr(5));
    EXPECT_EQ(ReadResponse(client).statusLine, "HTTP/1.1 200 OK") << spelling;
    EXPECT_TRUE(kest_->WaitForLog(": CreateDomain " + domain)) << spelling;
  }
  LineClient client(kest_->webPort);
  // With no length header the body bytes are left unread. The POST has no Action field, hence
  // "unknown action: " with nothing after it.
  client.Send("POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nAction=CreateDomain&DomainName=nolength.test");
  Response empty = ReadResponse(client);
  EXPECT_EQ(empty.statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(Banner(empty.body), "unknown action: ");
  // The leftover "Action=CreateDomain…" text is then parsed as a request line; it gets a 400, and
  // the server closes the connection.
  EXPECT_EQ(ReadResponse(client).statusLine, "HTTP/1.1 400 Bad Request") << "the rest is no request";
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_FALSE(Contains(kest_->LogText(), "CreateDomain nolength.test"));
}

// Every answer, whatever it is, forbids framing and sniffing and keeps the
// referrer home; pages that show data are never cached.
TEST_F(WebAdminConversationTest, EveryAnswerCarriesTheProtectiveHeaders) {
  // Covers a page, a missing page, the stylesheet, a queue entry page, a successful and an unknown
  // action, a refused method, bare line feeds and a Host naming another site.
  const std::string requests[] = {
      Get("/index.html"), Get("/nothere.html"), Get("/kest.css"), Get("/msgQue1.tmi"),
      Post("Action=CreateDomain&DomainName=headers.test"), Post("Action=NoSuchAction"),
      "PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "GET / HTTP/1.1\nHost: 127.0.0.1\n\n",
      "GET / HTTP/1.1\r\nHost: rebind.attacker.test\r\n\r\n",
  };
  for (const std::string& request : requests) {
    Response r = Exchange(request);
    for (const char* header :
         {"X-Frame-Options: DENY\r\n", "X-Content-Type-Options: nosniff\r\n", "Referrer-Policy: same-origin\r\n"})
      EXPECT_TRUE(Contains(r.headers, header)) << request << "\n" << r.headers;
    // The wildcards let the policy header sit anywhere among the headers, with more directives
    // around these two.
    EXPECT_TRUE(kesttest::Matches("*Content-Security-Policy: default-src 'self';*frame-ancestors 'none'*", r.headers))
        << request;
    // The stylesheet is the only answer not required to carry no-store. It is recognised by its
    // exact request text.
    if (request != Get("/kest.css")) {
      EXPECT_TRUE(Contains(r.headers, "Cache-Control: no-store\r\n")) << request;
    }
  }
  EXPECT_TRUE(Contains(Exchange(Get("/kest.css")).headers, "Content-Type: text/css\r\n"));
}

TEST_F(WebAdminConversationTest, RequestHandling) {
  // A 200000-character path checks that the answer and the log do not copy it whole.
  const std::string longPath = "/" + std::string(200000, 'a') + ".html";
  // A second request sent after each row's request proves that the connection still serves the
  // next request.
  const std::string next = Get("/logs.html");
  struct Row {
    std::string name;
    std::string request;
    std::string status;
    // Rows marked closed must also send "Connection: close" before the socket ends.
    bool closed;  // the server ends the connection after its answer
  } rows[] = {
      {"a GET's body is not read as the next request",
       "GET /logs.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(next.size()) + "\r\n\r\n" +
           next,
       "HTTP/1.1 200 OK", false},
      {"other methods", "PUT /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 405 Method Not Allowed", false},
      {"methods are case-sensitive", "get / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       false},
      {"a transfer encoding",
       "POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1f\r\nAction=CreateDomain&DomainName=\r\n6\r\nte.tst\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", true},
      {"bare line feeds", "GET /index.html HTTP/1.1\nHost: 127.0.0.1\n\n", "HTTP/1.1 400 Bad Request", true},
      {"HTTP/0.9", "GET /index.html\r\n", "HTTP/1.1 400 Bad Request", true},
      {"a bad Content-Length", "POST /index.html HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       true},
      {"a query string on a file", Get("/queue.html?q=none&page=7"), "HTTP/1.1 200 OK", false},
      {"a long path", Get(longPath), "HTTP/1.1 404 Not Found", false},
      {"HTTP/1.0 closes", "GET /logs.html HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
  };
  for (const Row& row : rows) {
    LineClient client(kest_->webPort);
    client.Send(row.request);
    Response r = ReadResponse(client);
    EXPECT_EQ(r.statusLine, row.status) << row.name;
    // A 4000-byte ceiling lets a normal error page through, but would catch the long path or a
    // body being echoed back.
    EXPECT_LT(r.body.size(), 4000u) << row.name << ": nothing echoed whole";
    if (row.closed) {
      EXPECT_TRUE(Contains(r.headers, "Connection: close\r\n")) << row.name;
      EXPECT_TRUE(client.WaitClosed()) << row.name;
    } else {
      client.Send(next);
      Response after = ReadResponse(client);
      EXPECT_EQ(after.statusLine, "HTTP/1.1 200 OK") << row.name << ": the connection serves the next request";
      EXPECT_TRUE(Contains(after.body, "<h1>Day logs</h1>")) << row.name;
      // Waits 300 ms for any extra byte. If a GET's body had been parsed as a request, a second
      // answer would show up here.
      EXPECT_EQ(client.ReadBytes(1, 300ms), "") << row.name << ": one answer per request";
    }
    if (row.status == "HTTP/1.1 405 Method Not Allowed") {
      EXPECT_TRUE(Contains(r.headers, "Allow: GET, HEAD, POST\r\n")) << row.name;
    }
  }
  // The chunked row's body would have created te.tst; a 501 must leave it uncreated.
  EXPECT_FALSE(Contains(kest_->LogText(), "CreateDomain te.tst"));
  EXPECT_FALSE(Contains(kest_->LogText(), std::string(1000, 'a'))) << "a long path is cut in the log too";
  // A refused method is still recorded in the log under its name.
  EXPECT_TRUE(kest_->WaitForLog("] : Command: PUT"));

  LineClient client(kest_->webPort);
  // HEAD is followed by a GET in the same send. If HEAD sent a body, the next ReadResponse would
  // read page bytes as its status line.
  client.Send("HEAD /logs.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + next);
  Response head = ReadResponse(client, true);
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(ReadResponse(client).statusLine, "HTTP/1.1 200 OK") << "HEAD sends no body";
}

// Names from a form or a path that are no entry name of the queue reach no
// file: nothing outside the queue is shown, overwritten, deleted or mailed.
TEST_F(WebAdminConversationTest, QueueNamesNeverLeaveTheQueue) {
  namespace fs = std::filesystem;
  // A directory beside Queue that holds look-alike entry files no action may touch.
  const std::string outside = kest_->Dir() + "/outside";
  fs::create_directories(outside);
  // Filled with V, so any of its bytes on a page shows up as "VVVV".
  const std::string record(1041, 'V');
  const std::string body = "From: victim\r\nSubject: secret\r\n\r\nsecret content\r\n";
  kesttest::WriteFile(outside + "/victimi", record);
  kesttest::WriteFile(outside + "/victimp", body);
  kesttest::WriteFile(outside + "/Que1.tmi", record);
  kesttest::WriteFile(outside + "/Que1.tmp", body);
  kest_->AddDomain("victim.test");
  kest_->AddMailBox("thief@victim.test", "pw");
  // Absolute paths, a relative "../" path and the same path percent-encoded as %2E%2E%2F.
  const std::string names[] = {outside + "/victimi", outside + "/Que1.tmi", "../outside/Que1.tmi",
                               "%2E%2E%2Foutside%2FQue1.tmi"};
  for (const std::string& name : names) {
    Response view = Exchange(Get("/msg" + name));
    EXPECT_EQ(view.statusLine, "HTTP/1.1 404 Not Found") << name;
    EXPECT_FALSE(Contains(view.body, "VVVV")) << name;
    for (const std::string& form :
         {"Action=DeleteMessage&QFileName=" + name, "Action=QMessageUpdate&QFileName=" + name + "&QSource=x@y.test",
          "Action=SetResolveTo&QFileName=" + name + "&ResolveTo=10.0.0.1",
          "Action=QMessageReturn&QFileName=" + name + "&QLastError=x",
          "Action=QMessageWarn&QFileName=" + name + "&QWarning=x", "Action=QMessageRetry&QFileName=" + name}) {
      Response r = Exchange(Post(form));
      EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found") << form;
      EXPECT_TRUE(Contains(Banner(r.body), "no queue entry")) << form;
    }
    // The checkbox name carries the entry name after "del". Only the file checks below judge the
    // outcome.
    Exchange(Post("Action=DeleteSelectedMessages&del" + name + "=on"));
  }
  EXPECT_EQ(kesttest::ReadFile(outside + "/victimi"), record);
  EXPECT_EQ(kesttest::ReadFile(outside + "/Que1.tmi"), record);
  EXPECT_EQ(kesttest::ReadFile(outside + "/victimp"), body);
  EXPECT_EQ(kesttest::ReadFile(outside + "/Que1.tmp"), body);
  // The thief mailbox stays empty: no return or warning was delivered from a name outside the
  // queue.
  EXPECT_TRUE(kest_->StoredMessages("victim.test", "thief").empty());

  // A real entry is shown; once gone, its page is a 404 page.
  AddQueueEntry("QueA5", "thief@victim.test", body);
  EXPECT_EQ(Exchange(Get("/msgQueA5.tmi")).statusLine, "HTTP/1.1 200 OK");
  Response deleted = Exchange(Post("Action=DeleteMessage&QFileName=QueA5.tmi"));
  EXPECT_EQ(Banner(deleted.body), "Queue entry QueA5.tmi deleted.");
  Response gone = Exchange(Get("/msgQueA5.tmi"));
  EXPECT_EQ(gone.statusLine, "HTTP/1.1 404 Not Found");
  // The page for an entry that has gone names it and says why, instead of showing a bare
  // missing-file page.
  EXPECT_TRUE(Contains(gone.body, "No queue entry QueA5.tmi: delivered or deleted meanwhile.")) << gone.body;
}

// Each action says what it did or why it did nothing, in the words of the
// case; an error never outlives the request that caused it.
TEST_F(WebAdminConversationTest, EveryActionSaysWhatHappened) {
  // The apostrophe in the sender tests escaping in the queue pages and in the record that gets
  // written back.
  AddQueueEntry("QueB7", "o'brien@far.example", "Subject: hi\r\n\r\nhello\r\n");
  AddQueueEntry("QueB8", "o'brien@far.example", "Subject: hi\r\n\r\nhello\r\n");  // tried at once
  // Rows run in order and build on each other. For example, shop.test exists before its second
  // create; ann is made only after the failed attempts; the alias "sales" blocks a mailbox of that
  // name.
  struct Row {
    std::string form;
    std::string status;
    // The banner text expected after unescaping, compared whole.
    std::string banner;
  } rows[] = {
      {"Action=CreateDomain&DomainName=shop.test", "200 OK", "Domain shop.test created."},
      {"Action=CreateDomain&DomainName=shop.test", "409 Conflict", "shop.test already exists"},
      {"Action=CreateDomain&DomainName=bad_name.test", "409 Conflict",
       "a domain name may hold letters, digits, dots and hyphens"},
      {"Action=CreateDomain&DomainName=other.test", "200 OK", "Domain other.test created."},
      {"Action=CreateMailBox&DomainName=shop.test&MailBoxName=joe&MailBoxPassword=it%27s-a-secret"
       "&MailBoxPasswordAgain=it%27s-a-secret&MailBoxQuota=50M",
       "200 OK", "Mailbox joe@shop.test created, quota 50.0M."},
      {"Action=CreateMailBox&DomainName=shop.test&MailBoxName=joe&MailBoxPassword=x&MailBoxPasswordAgain=x",
       "400 Bad Request", "mailbox joe@shop.test exists"},
      {"Action=CreateMailBox&DomainName=shop.test&MailBoxName=ann&MailBoxPassword=&MailBoxPasswordAgain=",
       "400 Bad Request", "enter the new mailbox's password twice"},
      {"Action=CreateMailBox&DomainName=shop.test&MailBoxName=ann&MailBoxPassword=a&MailBoxPasswordAgain=b",
       "400 Bad Request", "the two passwords differ"},
      {"Action=CreateMailBox&DomainName=shop.test&MailBoxName=ann&MailBoxPassword=a&MailBoxPasswordAgain=a"
       "&MailBoxQuota=lots",
       "400 Bad Request", "not a quota: lots (bytes, or a number with K, M or G; empty or 0 for no limit)"},
      {"Action=CreateMailBox&DomainName=shop.test&MailBoxName=ann&MailBoxPassword=a&MailBoxPasswordAgain=a",
       "200 OK", "Mailbox ann@shop.test created without a quota."},
      {"Action=UpdateMailBox&DomainName=shop.test&MailBoxName=ann&MailBoxQuota=2.5K&AliasList=sales",
       "200 OK", "Saved mailbox ann@shop.test: quota 2.5K, aliases sales."},
      {"Action=CreateMailBox&DomainName=shop.test&MailBoxName=sales&MailBoxPassword=a&MailBoxPasswordAgain=a",
       "400 Bad Request", "sales@shop.test is already an alias of a mailbox"},
      {"Action=SetRelayTo&DomainName=shop.test&RelayTo=relay.example", "200 OK",
       "Relay to of shop.test set to relay.example."},
      {"Action=SetCopyTo&DomainName=shop.test&CopyTo=", "200 OK", "Copy to of shop.test cleared."},
      {"Action=SetCopyTo&DomainName=nowhere.test&CopyTo=x", "404 Not Found", "no domain nowhere.test"},
      {"Action=DomainSetToDefault&DomainName=other.test", "200 OK",
       "other.test is now the default domain: bare mailbox names log in there."},
      {"Action=QMessageUpdate&QFileName=QueB7.tmi&QNextRetry=tomorrow&QSource=o%27brien%40far.example"
       "&QSourceWas=o%27brien%40far.example",
       "400 Bad Request", "not a date: tomorrow (yy/mm/dd hh:mm:ss)"},
      {"Action=QMessageUpdate&QFileName=QueB7.tmi&QNextRetry=&QSource=o%27brien%40far.example"
       "&QSourceWas=o%27brien%40far.example&QDestination=far%40nowhere.test&QDestinationWas=far%40nowhere.test",
       "200 OK", "Nothing changed."},
      {"Action=QMessageUpdate&QFileName=QueB7.tmi&QNextRetry=35%2F01%2F02+03%3A04%3A05&QSource=o%27brien%40far.example"
       "&QSourceWas=o%27brien%40far.example&QDestination=d%27arcy%40far.example&QDestinationWas=far%40nowhere.test",
       "200 OK", "Saved recipient, next retry of QueB7.tmi."},
      {"Action=SetResolveTo&QFileName=QueB7.tmi&ResolveTo=10.0.0.300", "400 Bad Request",
       "not an IPv4 address: 10.0.0.300"},
      {"Action=QMessageRetry&QFileName=QueB8.tmi", "200 OK", "Queue entry QueB8.tmi will be tried now."},
      {"Action=DeleteSelectedMessages", "400 Bad Request", "no entry was selected"},
      {"Action=DeleteSelectedMessages&delQueB7.tmi=on&delQue99.tmi=on", "200 OK",
       "Deleted 1 entry; 1 had gone meanwhile."},
      {"Action=NoSuchAction", "400 Bad Request", "unknown action: NoSuchAction"},
      {"Action=DeleteDomainConfirm&DomainName=never.test", "404 Not Found", "no domain never.test"},
      {"Action=DeleteMailBoxConfirm&DomainName=shop.test&MailBoxName=ann", "200 OK",
       "Mailbox ann@shop.test deleted with its messages."},
      {"Action=DeleteDomainConfirm&DomainName=other.test", "200 OK", "Domain other.test deleted with its 0 mailboxes."},
  };
  std::string written;
  for (const Row& row : rows) {
    Response r = Exchange(Post(row.form));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 " + row.status) << row.form;
    EXPECT_EQ(Banner(r.body), row.banner) << row.form;
    // A successful action's page must carry no error paragraph as well.
    if (row.status == "200 OK") {
      EXPECT_FALSE(Contains(r.body, "class=\"error\"")) << row.form;
    }
    // QueB7 is read right after the row that changes its recipient, because the
    // DeleteSelectedMessages row removes it later.
    if (Contains(row.form, "d%27arcy")) written = kesttest::ReadFile(kest_->Dir() + "/Queue/QueB7.tmi");
  }
  // The record as written: the recipient as typed, the sender untouched.
  ASSERT_EQ(written.size(), 1041u);
  // The QSourceWas and QDestinationWas fields let the server tell which fields changed. Here only
  // the recipient and the next retry were reported as saved.
  queue::QueueRecord record = queue::DecodeQueueRecord(
      std::span<const uint8_t, 1041>(reinterpret_cast<const uint8_t*>(written.data()), 1041));
  EXPECT_EQ(record.Destination.Text(), "d'arcy@far.example");
  EXPECT_EQ(record.Source.Text(), "o'brien@far.example");
  // WaitForLog gives the server time to write each log line.
  EXPECT_TRUE(kest_->WaitForLog("] : CreateDomain shop.test"));
  EXPECT_TRUE(kest_->WaitForLog("] : CreateMailBox joe@shop.test"));
  EXPECT_TRUE(kest_->WaitForLog("] : DeleteMailBox ann@shop.test"));
  EXPECT_TRUE(kest_->WaitForLog("] Retry Queue QueB8.tmi now."));
  EXPECT_TRUE(kest_->WaitForLog("] Deleted Multiple Messages."));
  // Pages after the failures carry no error of theirs.
  for (const char* path : {"/index.html", "/domain/shop.test/index.html", "/DomainCreateFail.html"}) {
    Response page = Exchange(Get(path));
    EXPECT_EQ(Banner(page.body), "") << path;
    EXPECT_FALSE(Contains(page.body, "Undefined Error")) << path;
    EXPECT_FALSE(Contains(page.body, "already exists")) << path;
  }
}

// The password never reaches a page; saving a page without typing one keeps
// it, however long it is; a new one is asked twice.
TEST_F(WebAdminConversationTest, PasswordsNeverLeaveTheServer) {
  kest_->AddDomain("pw.test");
  // 155 characters, with the first 40 used to look for any trace of the password on a page.
  const std::string password = "long-" + std::string(150, 'x');
  kest_->AddMailBox("amy@pw.test", password);
  Response page = Exchange(Get("/domain/pw.test/account/amy/index.html"));
  EXPECT_FALSE(Contains(page.body, password.substr(0, 40)));
  // The form as a browser sends it back with only the aliases changed: its
  // password field holds what the page put there.
  auto fieldValue = [&](const std::string& name) {
    size_t at = page.body.find("name=\"" + name + "\"");
    size_t end = at == std::string::npos ? at : page.body.find('>', at);
    size_t value = at == std::string::npos ? at : page.body.find("value=\"", at);
    if (value == std::string::npos || value > end) return std::string();
    // 7 is the length of value=" .
    value += 7;
    return page.body.substr(value, page.body.find('"', value) - value);
  };
  // Whatever the page put in the password field is sent back unencoded, as the browser would. The
  // server must read it as "unchanged" and keep the stored password.
  std::string posted = fieldValue("MailBoxPassword");
  Response saved = Exchange(Post("Action=UpdateMailBox&DomainName=pw.test&MailBoxName=amy&MailBoxPassword=" + posted +
                                 "&MailBoxPasswordAgain=" + posted + "&AliasList=amy.b&MailBoxQuota="));
  EXPECT_EQ(Banner(saved.body), "Saved mailbox amy@pw.test: no quota, aliases amy.b.");
  EXPECT_FALSE(Contains(saved.body, password.substr(0, 40)));

  // Reads the greeting, sends USER and then PASS. Only the reply to PASS counts: a reply starting
  // with +OK means the login worked.
  auto pop3Login = [&](const std::string& user, const std::string& pass) {
    LineClient pop(kest_->pop3Port);
    pop.ReadLine();
    pop.Send("USER " + user + "\r\n");
    pop.ReadLine();
    pop.Send("PASS " + pass + "\r\n");
    std::string reply = pop.ReadLine();
    pop.Send("QUIT\r\n");
    pop.ReadLine();
    return reply.rfind("+OK", 0) == 0;
  };
  EXPECT_TRUE(pop3Login("amy@pw.test", password)) << "the long password still works";
  // %27 is an apostrophe and %22 a double quote, so the two entries differ and the old password
  // must stay.
  Exchange(Post("Action=UpdateMailBox&DomainName=pw.test&MailBoxName=amy&MailBoxPassword=n3w%27pw"
                "&MailBoxPasswordAgain=n3w%22pw&AliasList=amy.b"));
  EXPECT_TRUE(pop3Login("amy@pw.test", password)) << "two different passwords change nothing";
  Exchange(Post("Action=UpdateMailBox&DomainName=pw.test&MailBoxName=amy&MailBoxPassword=n3w%27pw"
                "&MailBoxPasswordAgain=n3w%27pw&AliasList=amy.b"));
  EXPECT_TRUE(pop3Login("amy@pw.test", "n3w'pw"));

  // Made on the page: typed twice, as the browser encodes it.
  const std::string typed = "it%27s-" + std::string(150, 'y');
  Response made = Exchange(Post("Action=CreateMailBox&DomainName=pw.test&MailBoxName=bea&MailBoxPassword=" + typed +
                                "&MailBoxPasswordAgain=" + typed));
  EXPECT_EQ(Banner(made.body), "Mailbox bea@pw.test created without a quota.");
  EXPECT_TRUE(pop3Login("bea@pw.test", "it's-" + std::string(150, 'y')));
}

TEST_F(WebAdminConversationTest, PeerOffTheWhiteListGetsNoByte) {
  LineClient client(kest_->webPort, "127.0.0.2");
  ASSERT_TRUE(client.Connected());
  client.Send(Get("/"));
  EXPECT_TRUE(client.WaitClosed());
  // Not even an error page: the connection closes without sending a byte.
  EXPECT_EQ(client.ReadBytes(1, 200ms), "");
  EXPECT_TRUE(kest_->WaitForLog("[127.0.0.2] Connection from unauthorized IP"));
  // Only the refusal line names the peer; the request it sent is never logged.
  EXPECT_EQ(Occurrences(kest_->LogText(), "[127.0.0.2]"), 1u);
}

TEST_F(WebAdminConversationTest, PathsAreLoggedOnceAndLogsNever) {
  LineClient client(kest_->webPort);
  // The same path twice and a log file under two letter cases. The answers are read and dropped,
  // so the requests are served one at a time.
  for (const char* path : {"/queue.html?once", "/queue.html?once", "/logs/none.log", "/LOGS/none.log"}) {
    client.Send(Get(path));
    ReadResponse(client);
  }
  client.Send(Get("/logs.html"));
  ReadResponse(client);
  // /logs.html, logged last, marks when the lines for the earlier requests should already be in
  // the log.
  ASSERT_TRUE(kest_->WaitForLog("] /logs.html"));
  std::string log = kest_->LogText();
  EXPECT_EQ(Occurrences(log, "] /queue.html?once"), 1u);
  // No request for a log file, in either case, leaves a line in the log.
  EXPECT_EQ(Occurrences(log, "none.log"), 0u);
}

TEST_F(WebAdminConversationTest, DomainAndMailBoxChosenByThePathStayForLaterRequests) {
  LineClient client(kest_->webPort);
  client.Send(Post("Action=CreateDomain&DomainName=Path.test"));
  ReadResponse(client);
  client.Send(Post("Action=CreateMailBox&DomainName=Path.test&MailBoxName=john&MailBoxPassword=pw"
                   "&MailBoxPasswordAgain=pw"));
  ReadResponse(client);
  // The path names the mailbox as John, and the page heading shows it in that spelling.
  client.Send(Get("/domain/Path.test/account/John/index.html"));
  Response r = ReadResponse(client);
  EXPECT_TRUE(Contains(r.body, "<h1>Mailbox John@Path.test</h1>")) << r.body;
  // A second connection sees the domain chosen by the first one's request, so the choice is kept
  // by the server and not per connection.
  LineClient other(kest_->webPort);
  other.Send(Get("/DomainCreated.html"));
  EXPECT_TRUE(Contains(ReadResponse(other).body, "Domain Path.test created"));
}

// The settings forms reach the store, and the pages show what it keeps.
TEST_F(WebAdminConversationTest, SettingsFormsAreStoredAndShown) {
  kest_->AddDomain("set.test");
  // The initial quota of 5000000 is replaced by the rows below.
  kest_->AddMailBox("bob@set.test", "old", 5000000);
  const std::string domainPage = "/domain/set.test/index.html";
  struct Row {
    std::string form;
    std::string page;
    // Every string must appear on the page fetched right after the form. The CopyTo row also
    // checks that RelayTo survived, so saving one field does not clear another.
    std::vector<std::string> shown;
  } rows[] = {
      {"Action=SetRelayTo&DomainName=set.test&RelayTo=relay.example", domainPage,
       {"name=\"RelayTo\" value=\"relay.example\""}},
      {"Action=SetCopyTo&DomainName=set.test&CopyTo=copies.example", domainPage,
       {"name=\"CopyTo\" value=\"copies.example\"", "name=\"RelayTo\" value=\"relay.example\""}},
      {"Action=SetWebMasterAccount&DomainName=set.test&WebMasterAccount=o%27boss", domainPage,
       {"name=\"WebMasterAccount\" value=\"o&#39;boss\""}},
      {"Action=UpdateMailBox&DomainName=set.test&MailBoxName=bob&AliasList=b1,b2&MailBoxQuota=5M",
       "/domain/set.test/account/bob/index.html",
       {"name=\"AliasList\" value=\"b1,b2\"", "name=\"MailBoxQuota\" value=\"5M\"", "<td class=\"num\">     5.0M</td>"}},
      {"Action=UpdateMailBox&DomainName=set.test&MailBoxName=bob&AliasList=b1,b2&MailBoxQuota=0",
       "/domain/set.test/account/bob/index.html",
       {"<td class=\"num\">no limit</td>", "name=\"MailBoxQuota\" value=\"\""}},
      {"Action=DomainSetToDefault&DomainName=set.test", "/index.html",
       {"set.test</a> <span class=\"badge\">default</span>"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Exchange(Post(row.form)).statusLine, "HTTP/1.1 200 OK") << row.form;
    std::string page = Exchange(Get(row.page)).body;
    for (const std::string& text : row.shown) EXPECT_TRUE(Contains(page, text)) << row.form << "\n" << text;
  }
  // The command-line tool reads the same store: after the default-domain row, the listing line for
  // set.test ends in "yes".
  std::string domains = kest_->Kestctl("domain list").output;
  EXPECT_TRUE(kesttest::Matches("*\nset.test * yes\n*", domains)) << domains;
}

// A mailbox is deleted only after its confirmation page, with its mail.
TEST_F(WebAdminConversationTest, MailBoxesAreDeletedAfterConfirmation) {
  kest_->AddDomain("del.test");
  kest_->AddMailBox("eve@del.test", "pw");
  kest_->Deliver("a@b.test", {"eve@del.test"}, "Subject: x\r\n\r\nhi\r\n");
  // The first step only shows a confirmation page naming the message count. The mailbox is still
  // listed afterwards.
  Response confirm = Exchange(Post("Action=DeleteMailBox&DomainName=del.test&MailBoxName=eve"));
  EXPECT_TRUE(Contains(confirm.body, "<h1>Delete mailbox eve@del.test?</h1>")) << confirm.body;
  EXPECT_TRUE(Contains(confirm.body, "its 1 messages"));
  EXPECT_TRUE(Contains(kest_->Kestctl("mailbox list del.test").output, "eve"));
  // Only the confirm action deletes, taking the stored messages with the mailbox.
  Response done = Exchange(Post("Action=DeleteMailBoxConfirm&DomainName=del.test&MailBoxName=eve"));
  EXPECT_EQ(Banner(done.body), "Mailbox eve@del.test deleted with its messages.");
  EXPECT_FALSE(Contains(kest_->Kestctl("mailbox list del.test").output, "eve"));
  EXPECT_TRUE(kest_->StoredMessages("del.test", "eve").empty());
}

}  // namespace
