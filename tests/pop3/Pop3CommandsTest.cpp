// The POP3 command processor against the in-memory store: the branches a
// real store rarely takes (a locked mailbox, failed look-ups), what a
// session leaves behind when it ends without QUIT, message bytes that must
// survive RETR exactly, and the log summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/Config.h"
#include "core/Log.h"
#include "core/LoginLimits.h"
#include "mailbox/MailBoxDouble.h"
#include "mailbox/WireForm.h"
#include "platform/Clock.h"
#include "pop3/Pop3Server.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr const char* kUser = "ann@example.org";
constexpr const char* kPassword = "secret";

class Pop3CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Settings = core::ServerSettings();
    core::SharedLoginLimits().Reset();
    mailbox_double::Reset();
    mailbox_double::AddDomain("example.org");
    mailbox_double::AddMailBox(kUser, kPassword);
    char pattern[] = "/tmp/kest-pop3-unit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    logDir_ = std::string(pattern) + "/";
    ASSERT_TRUE(core::OpenLog(logDir_));
    c_ = Connect();
  }

  void TearDown() override {
    c_.reset();
    core::Settings = core::ServerSettings();
    core::CloseLog();
    std::system(("rm -rf '" + logDir_ + "'").c_str());
  }

  // A record whose socket is one end of a loopback connection; the test
  // reads the replies at the other end.
  std::unique_ptr<pop3::Pop3Connection> Connect() {
    platform::Socket listener = platform::Socket::CreateTcp();
    EXPECT_TRUE(listener.Bind(platform::MakeAddress(127, 0, 0, 1)));
    EXPECT_TRUE(listener.Listen(1));
    client_ = platform::Socket::CreateTcp();
    EXPECT_TRUE(client_.Connect(listener.LocalAddress()));
    auto c = std::make_unique<pop3::Pop3Connection>();
    for (int i = 0; i < 2000 && !c->socket.Valid(); ++i) {
      c->socket = listener.Accept(c->peer);
      if (!c->socket.Valid()) platform::SleepMs(1);
    }
    EXPECT_TRUE(c->socket.Valid());
    c->socketNumber = c->socket.Handle();
    c->peerIPText = c->peer.AddressText();
    c->peerIPv4 = c->peer.address;
    return c;
  }

  // Runs one command line and returns the whole response: one line, or a
  // listing up to its closing line.
  std::string Command(const std::string& line, bool multiLine = false) {
    core::LineInput input;
    input.Append(line + "\r\n");
    auto taken = input.TakeLine();
    pop3::ProcessPOP3Command(*c_, taken->command, taken->argument);
    return ReadResponse(multiLine);
  }

  std::string ReadResponse(bool multiLine) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // What the server loop does: due deferred steps (lock retries,
      // logins after a guessing delay), the next pieces of a retrieval.
      if (!c_->removed && c_->deferred &&
          static_cast<int32_t>(platform::TickCount() - c_->deferred->dueAt) >= 0) {
        std::function<void()> step = std::move(c_->deferred->step);
        c_->deferred.reset();
        step();
      }
      if (!c_->removed && c_->retrieval) pop3::ContinueRetrieval(*c_);
      if (!c_->removed) core::FlushSendQueue(*c_);
      size_t lineEnd = got.find("\r\n");
      if (lineEnd != std::string::npos) {
        bool listing = multiLine && got.compare(0, 3, "+OK") == 0;
        if (!listing) return got;
        if (got.size() >= 5 && got.compare(got.size() - 5, 5, "\r\n.\r\n") == 0) return got;
      }
      if (!client_.WaitReadable(100)) continue;
      char chunk[65536];
      long n = client_.Receive(chunk, sizeof chunk);
      if (n <= 0) return got;
      got.append(chunk, static_cast<size_t>(n));
    }
    return got + "<time-out>";
  }

  void LogIn() {
    ASSERT_EQ(Command(std::string("USER ") + kUser), "+OK User name accepted.\r\n");
    ASSERT_EQ(Command(std::string("PASS ") + kPassword), "+OK pass accepted\r\n");
  }

  std::string LogText() {
    core::FlushLog();
    std::ifstream in(core::LogFilePath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::unique_ptr<pop3::Pop3Connection> c_;
  platform::Socket client_;
  std::string logDir_;
};

TEST_F(Pop3CommandsTest, LoginFailuresAreAnsweredAlikeAndLoggedByReason) {
  struct Case {
    const char* user;
    const char* password;
    const char* log;
  };
  const Case cases[] = {
      {kUser, "wrong", "Out: -ERR Login failed: Bad password"},
      {"bob@example.org", kPassword, "Out: -ERR Login failed MailBox Does Not Exist"},
  };
  for (const Case& k : cases) {
    Command(std::string("USER ") + k.user);
    EXPECT_EQ(Command(std::string("PASS ") + k.password), "-ERR Bad user name or password\r\n");
    EXPECT_NE(LogText().find(k.log), std::string::npos) << k.log;
    EXPECT_EQ(c_->state, pop3::kAuthorisation);
  }
  EXPECT_NE(LogText().find("Inp: PASS *****"), std::string::npos);
  EXPECT_EQ(LogText().find("wrong"), std::string::npos);
  // The state stays open for another try.
  LogIn();
}

TEST_F(Pop3CommandsTest, LockedMailBoxIsRetriedForTwoSecondsThenRefused) {
  mailbox_double::FailOn(kUser, mailbox_double::Operation::kLogin, kMailErrorLocked, 3);
  auto start = std::chrono::steady_clock::now();
  LogIn();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);

  // The first session holds the lock.
  auto other = Connect();
  std::swap(c_, other);
  start = std::chrono::steady_clock::now();
  Command(std::string("USER ") + kUser);
  EXPECT_EQ(Command(std::string("PASS ") + kPassword), "-ERR Bad user name or password\r\n");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 4000ms);
  EXPECT_NE(LogText().find("Out: -ERR Login failed Mailbox locked"), std::string::npos);
  std::swap(c_, other);
}

TEST_F(Pop3CommandsTest, DeletionsSurviveOnlyQuit) {
  for (const char* body : {"Subject: 1\r\n\r\none\r\n", "Subject: 2\r\n\r\ntwo\r\n"})
    mailbox_double::PutMessage(kUser, body);

  // Disconnected (client gone, idle limit): the marks are taken back.
  LogIn();
  EXPECT_EQ(Command("DELE 1"), "+OK\r\n");
  pop3::Disconnect(*c_);
  EXPECT_TRUE(c_->removed);
  EXPECT_EQ(mailbox_double::Messages(kUser).size(), 2u);
  EXPECT_FALSE(mailbox_double::IsLocked(kUser));

  // Thread end: the record is freed with the mailbox still open.
  c_ = Connect();
  LogIn();
  EXPECT_EQ(Command("DELE 2"), "+OK\r\n");
  c_.reset();
  EXPECT_EQ(mailbox_double::Messages(kUser).size(), 2u);
  EXPECT_EQ(mailbox_double::OpenHandleCount(), 0);

  c_ = Connect();
  LogIn();
  EXPECT_EQ(Command("DELE 1"), "+OK\r\n");
  EXPECT_EQ(Command("QUIT"), "+OK\r\n");
  EXPECT_TRUE(c_->removed);
  ASSERT_EQ(mailbox_double::Messages(kUser).size(), 1u);
  EXPECT_EQ(mailbox_double::Messages(kUser)[0], "Subject: 2\r\n\r\ntwo\r\n");
}

TEST_F(Pop3CommandsTest, FailedLookUpsReplaceTheWholeReply) {
  mailbox_double::PutMessage(kUser, "a\r\n");
  mailbox_double::PutMessage(kUser, "b\r\n");
  LogIn();
  const std::pair<const char*, const char*> cases[] = {
      {"LIST 3", "-ERR No such message\r\n"},  {"LIST 0", "-ERR No such message\r\n"},
      {"LIST -1", "-ERR No such message\r\n"}, {"UIDL 3", "-ERR No such message\r\n"},
      {"RETR 3", "-ERR No such message\r\n"},  {"RETR 0", "-ERR No such message\r\n"},
      {"RETR x", "-ERR No such message\r\n"},  {"DELE 3", "-ERR No such message\r\n"},
      {"DELE 0", "-ERR Can't DEL.\r\n"},
  };
  for (auto [line, reply] : cases) EXPECT_EQ(Command(line, true), reply) << line;
  std::string log = LogText();
  EXPECT_NE(log.find("Error at 3"), std::string::npos);
  EXPECT_NE(log.find("Out: -ERR No such message 0"), std::string::npos);
  EXPECT_EQ(Command("LIST", true), "+OK 2 messages\r\n1 3\r\n2 3\r\n.\r\n");
}

TEST_F(Pop3CommandsTest, RetrSendsTheStoredBytesExactly) {
  // NUL bytes inside, a lone dot, a line starting with a dot, and no final
  // line end: the store's wire form stuffs the dots and adds the line end.
  std::string plain = "Subject: x\r\n\r\nA\0B\r\n.\r\n.hidden\r\nlast"s;
  mailbox_double::PutMessage(kUser, plain);
  LogIn();
  std::string wire = "Subject: x\r\n\r\nA\0B\r\n..\r\n..hidden\r\nlast\r\n"s;
  // LIST counts as clients do: without the stuffing dots and the added end.
  EXPECT_EQ(Command("LIST 1"), "+OK 1 " + std::to_string(plain.size()) + "\r\n");
  EXPECT_EQ(Command("RETR 1", true),
            "+OK " + std::to_string(wire.size() + 5) + " octets\r\n" + wire + ".\r\n");
  EXPECT_EQ(LogText().find("RETR"), std::string::npos) << "RETR is summed up at QUIT only";
}

// Marked messages leave STAT, LIST and UIDL (RFC 1939) and cannot be
// addressed; RSET brings them back.
TEST_F(Pop3CommandsTest, MarkedMessagesLeaveTheListings) {
  for (const char* body : {"a\r\n", "bb\r\n", "ccc\r\n"}) mailbox_double::PutMessage(kUser, body);
  LogIn();
  EXPECT_EQ(Command("STAT"), "+OK 3 12\r\n");
  const std::string ids = Command("UIDL", true);
  EXPECT_EQ(Command("DELE 2"), "+OK\r\n");
  const std::pair<const char*, const char*> cases[] = {
      {"STAT", "+OK 2 8\r\n"},
      {"LIST", "+OK 2 messages\r\n1 3\r\n3 5\r\n.\r\n"},
      {"LIST 2", "-ERR No such message\r\n"},
      {"RETR 2", "-ERR No such message\r\n"},
      {"UIDL 2", "-ERR No such message\r\n"},
      {"DELE 2", "-ERR Can't DEL.\r\n"},
  };
  for (auto [line, reply] : cases) EXPECT_EQ(Command(line, std::string(line) == "LIST"), reply) << line;
  std::string uidl = Command("UIDL", true);
  EXPECT_EQ(uidl.substr(0, 15), "+OK 2 messages\r");
  EXPECT_EQ(uidl.find("\r\n2 "), std::string::npos) << uidl;
  EXPECT_EQ(Command("RSET"), "+OK\r\n");
  EXPECT_EQ(Command("STAT"), "+OK 3 12\r\n");
  EXPECT_EQ(Command("UIDL", true), ids);
}

// QUIT fails when a marked message stays (RFC 1939); the session ends all
// the same.
TEST_F(Pop3CommandsTest, QuitReportsMessagesThatCouldNotBeRemoved) {
  mailbox_double::PutMessage(kUser, "a\r\n");
  LogIn();
  EXPECT_EQ(Command("DELE 1"), "+OK\r\n");
  mailbox_double::FailOn(kUser, mailbox_double::Operation::kRemove, kMailErrorUndefined, 2);
  EXPECT_EQ(Command("QUIT").substr(0, 5), "-ERR ");
  EXPECT_TRUE(c_->removed);
  EXPECT_EQ(mailbox_double::Messages(kUser).size(), 1u);
  EXPECT_FALSE(mailbox_double::IsLocked(kUser));
}

// Client text logged before login is cut; a flood of it cannot fill the log.
TEST_F(Pop3CommandsTest, ArgumentsLoggedBeforeLoginAreCut) {
  const std::string longName(60000, 'u');
  Command("USER " + longName);
  Command("XTND " + std::string(60000, 'x'));
  Command("PASS " + std::string(60000, 'p'));
  const std::string log = LogText();
  EXPECT_NE(log.find("Inp: USER " + std::string(pop3::kMaxLoggedArgument, 'u') + "\r\n"), std::string::npos);
  EXPECT_NE(log.find("Inp: XTND " + std::string(pop3::kMaxLoggedArgument, 'x') + "\r\n"), std::string::npos);
  EXPECT_LT(log.size(), 8000u);
}

TEST_F(Pop3CommandsTest, QuitSumsUpRunsOfMessageNumbers) {
  for (int i = 0; i < 6; ++i) mailbox_double::PutMessage(kUser, "m\r\n");
  LogIn();
  Command("UIDL", true);
  Command("UIDL 6");
  for (const char* line : {"RETR 2", "RETR 3", "RETR 1", "RETR 5", "RETR 9"}) Command(line, true);
  for (const char* line : {"DELE 4", "DELE 4"}) Command(line);
  EXPECT_EQ(Command("QUIT"), "+OK\r\n");
  std::string log = LogText();
  std::string prefix = "POP3-" + std::to_string(c_->socketNumber) + " [127.0.0.1] ";
  const char* expected[] = {"Inp: UIDL 1 - 6", "Inp: RETR 1 - 3", "Inp: RETR 5 - 5", "Inp: DELE 4 - 4",
                            "Inp: QUIT", "Out: +OK", "Disconnecting (A)... "};
  size_t at = 0;
  for (const char* line : expected) {
    size_t found = log.find(prefix + line + "\r\n", at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  EXPECT_EQ(log.find("RETR 9"), std::string::npos);
}

// CAPA and TOP exist only when configured; pop3requiretls keeps USER and
// PASS back, and USER out of CAPA, until the session runs over TLS (which
// the TLS tests of the real program show).
TEST_F(Pop3CommandsTest, CapaFollowsTheSettings) {
  const std::string bare = "+OK Capability list follows\r\nUIDL\r\nTOP\r\n.\r\n";
  const std::string withUser = "+OK Capability list follows\r\nUSER\r\nUIDL\r\nTOP\r\n.\r\n";
  const std::string refused = "-ERR Log in over TLS only: use STLS first\r\n";
  EXPECT_EQ(Command("CAPA", true), "-ERR Command not supported.\r\n");
  core::Settings.pop3Extensions = true;
  EXPECT_EQ(Command("CAPA", true), withUser);
  core::Settings.pop3RequireTls = true;
  EXPECT_EQ(Command("CAPA", true), bare);
  EXPECT_EQ(Command(std::string("USER ") + kUser), refused);
  EXPECT_EQ(Command(std::string("PASS ") + kPassword), refused);
  EXPECT_EQ(c_->state, pop3::kAuthorisation);
  EXPECT_TRUE(c_->userName.empty());
  EXPECT_TRUE(c_->password.empty()) << "a refused password is not kept";
  EXPECT_EQ(LogText().find(kPassword), std::string::npos);
  core::Settings.pop3RequireTls = false;
  LogIn();
  EXPECT_EQ(Command("CAPA", true), withUser) << "CAPA answers in both states";
}

TEST_F(Pop3CommandsTest, TopAnswersAndRefusals) {
  mailbox_double::PutMessage(kUser, "Subject: one\r\n\r\nA\r\n.\r\nC\r\n");
  mailbox_double::PutMessage(kUser, "Subject: two\r\n\r\nx\r\n");
  EXPECT_EQ(Command("TOP 1 0", true), "-ERR Command not supported.\r\n");
  core::Settings.pop3Extensions = true;
  EXPECT_EQ(Command("TOP 1 0", true), "-ERR Not logged in\r\n");
  LogIn();
  EXPECT_EQ(Command("DELE 2"), "+OK\r\n");
  const std::string follows = "+OK Top of message follows\r\n";
  const std::string usage = "-ERR Usage: TOP message lines\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"TOP 1 0", follows + "Subject: one\r\n\r\n.\r\n"},
      {"TOP 1 2", follows + "Subject: one\r\n\r\nA\r\n..\r\n.\r\n"},
      {"TOP 1 2147483647", follows + "Subject: one\r\n\r\nA\r\n..\r\nC\r\n.\r\n"},
      {"TOP 2 0", "-ERR No such message\r\n"},  // marked
      {"TOP 3 0", "-ERR No such message\r\n"},  {"TOP 0 0", "-ERR No such message\r\n"},
      {"TOP x 0", "-ERR No such message\r\n"},  {"TOP 1", usage},
      {"TOP 1 -1", usage},                       {"TOP 1 x", usage},
      {"TOP", usage},
  };
  for (const auto& [line, reply] : cases) EXPECT_EQ(Command(line, true), reply) << line;
  EXPECT_EQ(Command("QUIT"), "+OK\r\n");
  EXPECT_NE(LogText().find("Inp: TOP 1 - 1\r\n"), std::string::npos);
}

// TOP of a long message streams its cut like RETR: the server never holds
// more than a few pieces, and the bytes arrive exactly.
TEST_F(Pop3CommandsTest, TopOfALongMessageStreams) {
  std::string plain = "Subject: long\r\n\r\n";
  std::string body;
  for (int i = 0; body.size() < 3000000; ++i) body += (i % 50 == 0 ? "." : "") + std::to_string(i) + std::string(60, 'z') + "\r\n";
  mailbox_double::PutMessage(kUser, plain + body);
  core::Settings.pop3Extensions = true;
  LogIn();
  ASSERT_TRUE(c_->socket.SetSendBufferSize(4096));
  // Every body line but the last 1000.
  const size_t lines = std::count(body.begin(), body.end(), '\n') - 1000;
  core::LineInput input;
  input.Append("TOP 1 " + std::to_string(lines) + "\r\n");
  auto taken = input.TakeLine();
  pop3::ProcessPOP3Command(*c_, taken->command, taken->argument);
  size_t pending = 0;
  for (const core::SendNode& node : c_->sendQueue.nodes) pending += node.length - node.sent;
  EXPECT_LT(pending, 512u * 1024) << "bytes held for a 3 MB cut";
  std::string reply = ReadResponse(true);
  std::string want = mailbox::ToWireForm(plain + body);
  for (size_t i = 0; i < 1000; ++i) want.erase(want.rfind('\n', want.size() - 2) + 1);
  EXPECT_TRUE(reply == "+OK Top of message follows\r\n" + want + ".\r\n") << reply.size() << " " << want.size();
}

}  // namespace
