// HTTP conversations with the real program over raw loopback sockets: two
// requests in one packet, a POST waiting for its body, Content-Length
// spellings, other methods, a peer off the white list, and the path log
// rules.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// One whole response: header block, then Content-Length bytes.
Response ReadResponse(LineClient& client) {
  Response r;
  r.statusLine = client.ReadLine();
  size_t length = 0;
  for (std::string line; !(line = client.ReadLine()).empty();) {
    r.headers += line + "\r\n";
    if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
  }
  r.body = client.ReadBytes(length);
  return r;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class WebAdminConversationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kest_ = new KestInstance({"whitelist 127.0.0.1", "serverhostname localhost"}, {}, false);
    kesttest::RunCommand(std::string("cp -r '") + KEST_SOURCE_DIR + "/HTML' '" + kest_->Dir() + "/'");
    kest_->Start();
    ASSERT_TRUE(kest_->WaitForLog("WebAdmin Server attached to 127.0.0.1:"));
  }
  static void TearDownTestSuite() {
    delete kest_;
    kest_ = nullptr;
  }

  static std::string Post(const std::string& body) {
    return "POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  static KestInstance* kest_;
};

KestInstance* WebAdminConversationTest::kest_ = nullptr;

TEST_F(WebAdminConversationTest, TwoGetsInOnePacketAreAnsweredInOrder) {
  LineClient client(kest_->webPort);
  client.Send("GET /logs.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /nothere.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Response first = ReadResponse(client);
  EXPECT_EQ(first.statusLine, "HTTP/1.1 200 OK");
  EXPECT_NE(first.body.find("<h1>Day logs</h1>"), std::string::npos);
  EXPECT_NE(first.headers.find("Content-Type: text/html\r\n"), std::string::npos);
  EXPECT_TRUE(kesttest::Matches("Date: *, * * * *:*:* GMT\r\n*", first.headers)) << first.headers;
  Response second = ReadResponse(client);
  EXPECT_EQ(second.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_NE(second.body.find("<p>The requested URL /nothere.html was not found on this server.</p>\r\n"),
            std::string::npos)
      << second.body;
  EXPECT_EQ(second.body.find(kest_->Dir()), std::string::npos);  // the local path is never shown
}

TEST_F(WebAdminConversationTest, PostWaitsForItsBody) {
  std::string body = "Action=CreateDomain&DomainName=wait.test";
  std::string request = Post(body);
  LineClient client(kest_->webPort);
  client.Send(request.substr(0, request.size() - 10));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(kest_->LogText().find("CreateDomain wait.test"), std::string::npos);
  client.Send(request.substr(request.size() - 10));
  Response r = ReadResponse(client);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_NE(r.body.find("Domain wait.test created"), std::string::npos);
  EXPECT_TRUE(kest_->WaitForLog("] : CreateDomain wait.test"));

  // Again: the store refuses, the page shows its reason.
  client.Send(Post(body));
  r = ReadResponse(client);
  EXPECT_NE(r.body.find("Domain wait.test was not created"), std::string::npos);
  EXPECT_TRUE(kest_->WaitForLog("] : CreateDomain wait.test failed: Error "));
}

TEST_F(WebAdminConversationTest, ContentLengthSpellingsAndMissingHeader) {
  const char* spellings[] = {"Content-Length: ", "Content_Length: ", "ContentLength: ", "Content-Length:"};
  int n = 0;
  for (const char* spelling : spellings) {
    std::string domain = "cl" + std::to_string(n++) + ".test";
    std::string body = "Action=CreateDomain&DomainName=" + domain;
    LineClient client(kest_->webPort);
    client.Send(std::string("POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n") + spelling +
                std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(kest_->LogText().find("CreateDomain " + domain), std::string::npos) << spelling;
    client.Send(body.substr(5));
    EXPECT_EQ(ReadResponse(client).statusLine, "HTTP/1.1 200 OK") << spelling;
    EXPECT_TRUE(kest_->WaitForLog(": CreateDomain " + domain)) << spelling;
  }
  // Without any Content-Length the POST runs once its header block is there.
  LineClient client(kest_->webPort);
  client.Send("POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nAction=CreateDomain&DomainName=nolength.test");
  EXPECT_EQ(ReadResponse(client).statusLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(kest_->WaitForLog(": CreateDomain nolength.test"));
}

TEST_F(WebAdminConversationTest, OtherMethodsGetAnEmptyAnswer) {
  LineClient client(kest_->webPort);
  client.Send("OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Response r = ReadResponse(client);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_NE(r.headers.find("Content-Type: \r\nContent-Length: 0\r\n"), std::string::npos) << r.headers;
  EXPECT_TRUE(kest_->WaitForLog("] : Command: O"));
  // An unknown action: empty answer, no log line.
  client.Send(Post("Action=NoSuchAction"));
  r = ReadResponse(client);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "");
}

TEST_F(WebAdminConversationTest, PeerOffTheWhiteListGetsNoByte) {
  LineClient client(kest_->webPort, "127.0.0.2");
  ASSERT_TRUE(client.Connected());
  client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(client.ReadBytes(1, 200ms), "");
  EXPECT_TRUE(kest_->WaitForLog("[127.0.0.2] Connection from unauthorized IP"));
  EXPECT_EQ(Occurrences(kest_->LogText(), "[127.0.0.2]"), 1u);
}

TEST_F(WebAdminConversationTest, PathsAreLoggedOnceAndLogsNever) {
  LineClient client(kest_->webPort);
  for (const char* path : {"/queue.html?once", "/queue.html?once", "/logs/none.log", "/LOGS/none.log"}) {
    client.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ReadResponse(client);
  }
  client.Send("GET /logs.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ReadResponse(client);
  ASSERT_TRUE(kest_->WaitForLog("] /logs.html"));
  std::string log = kest_->LogText();
  EXPECT_EQ(Occurrences(log, "] /queue.html?once"), 1u);
  EXPECT_EQ(Occurrences(log, "none.log"), 0u);
}

TEST_F(WebAdminConversationTest, DomainAndMailBoxChosenByThePathStayForLaterRequests) {
  LineClient client(kest_->webPort);
  client.Send(Post("Action=CreateDomain&DomainName=Path.test"));
  ReadResponse(client);
  client.Send(Post("Action=CreateMailBox&DomainName=Path.test&MailBoxName=john"));
  ReadResponse(client);
  client.Send("GET /domain/Path.test/account/John/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Response r = ReadResponse(client);
  EXPECT_NE(r.body.find("<h1>Mailbox John@Path.test</h1>"), std::string::npos) << r.body;
  LineClient other(kest_->webPort);
  other.Send("GET /DomainCreated.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(ReadResponse(other).body.find("Domain Path.test created"), std::string::npos);
}

// The settings forms reach the store, and the pages show what it keeps: a
// mailbox's quota survives a change of its password and aliases, and a
// refusal shows the store's reason.
TEST_F(WebAdminConversationTest, SettingsFormsAreStoredAndShown) {
  LineClient client(kest_->webPort);
  auto exchange = [&](const std::string& request) {
    client.Send(request);
    return ReadResponse(client);
  };
  auto get = [&](const std::string& path) {
    return exchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").body;
  };
  exchange(Post("Action=CreateDomain&DomainName=set.test"));
  exchange(Post("Action=CreateMailBox&DomainName=set.test&MailBoxName=ann"));
  kest_->AddMailBox("bob@set.test", "old", 5000000);
  const std::string domainPage = "/domain/set.test/index.html";
  struct Row {
    std::string form;
    std::string page;
    std::vector<std::string> shown;
  } rows[] = {
      {"Action=SetRelayTo&DomainName=set.test&RelayTo=relay.example", domainPage,
       {"name=\"RelayTo\" value=\"relay.example\""}},
      {"Action=SetCopyTo&DomainName=set.test&CopyTo=copies.example", domainPage,
       {"name=\"CopyTo\" value=\"copies.example\"", "name=\"RelayTo\" value=\"relay.example\""}},
      {"Action=SetWebMasterAccount&DomainName=set.test&WebMasterAccount=boss", domainPage,
       {"name=\"WebMasterAccount\" value=\"boss\""}},
      {"Action=UpdateMailBox&DomainName=set.test&MailBoxName=bob&MailBoxPassword=n3w%3Cpw&AliasList=b1,b2",
       "/domain/set.test/account/bob/index.html",
       {"name=\"MailBoxPassword\" value=\"n3w&lt;pw\"", "name=\"AliasList\" value=\"b1,b2\"",
        "<td class=\"num\">     5.0M</td>"}},
      {"Action=CreateMailBox&DomainName=set.test&MailBoxName=ann", domainPage,
       {"<p class=\"error\">Undefined Error (#"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(exchange(Post(row.form)).statusLine, "HTTP/1.1 200 OK") << row.form;
    std::string page = get(row.page);
    for (const std::string& text : row.shown)
      EXPECT_NE(page.find(text), std::string::npos) << row.form << "\n" << text;
  }
  EXPECT_TRUE(kest_->WaitForLog(": CreateMailBox ann@set.test failed: Error "));

  exchange(Post("Action=DomainSetToDefault&DomainName=set.test"));
  std::string domains = kest_->Kestctl("domain list").output;
  EXPECT_TRUE(kesttest::Matches("*\nset.test * yes\n*", domains)) << domains;
}

}  // namespace
