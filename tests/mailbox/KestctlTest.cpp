// kestctl run as the operator runs it, on a store in a temporary directory,
// while this process has the same store open as the server would.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/mailbox/StoreFixture.h"

namespace mailbox_test {
namespace {

// Exit code, or -1 if kestctl did not exit normally, with stdout and stderr together.
struct KestctlRun {
  int status;
  std::string output;
};

// The command runs through the shell with stderr merged into stdout and is read until EOF. The
// arguments are not quoted, so spaces split them into words, and an empty string runs kestctl with
// no arguments.
KestctlRun Kestctl(const std::string& arguments) {
  const std::string command = std::string(KEST_BIN_DIR) + "/kestctl " + arguments + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, "cannot run kestctl"};
  std::string output;
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

struct Step {
  const char* arguments;
  int status;
  // status is the exit code expected.
  const char* output;  // expected somewhere in the output
};

TEST_F(StoreTest, KestctlManagesDomainsAndMailBoxes) {
  // Steps depend on the ones before them: bob is deleted twice, and alice is added before her
  // duplicate and her password change. The table expects exit 1 where the store refuses and 2 for
  // bad usage. The mixed-case add makes the lower-case add a duplicate.
  const Step steps[] = {
      {"domain add Example.com", 0, "added domain"},
      {"domain add example.com", 1, "already exists"},
      {"domain add ../evil", 1, "invalid name"},
      {"mailbox add alice@example.com secret --quota 5000 --alias al,ally", 0, "added mailbox"},
      {"mailbox add bob@example.com pw2", 0, "added mailbox"},
      {"mailbox add alice@example.com again", 1, "already exists"},
      {"mailbox add carol@nowhere.org pw", 1, "no such domain"},
      {"mailbox add dave@example.com pw --quota lots", 2, "invalid quota"},
      {"domain list", 0, "example.com"},
      {"mailbox list example.com", 0, "ally"},
      {"mailbox list nowhere.org", 1, "no such domain"},
      {"mailbox del bob@example.com", 0, "deleted mailbox"},
      {"mailbox del bob@example.com", 1, "no such mailbox"},
      {"mailbox passwd alice@example.com changed", 0, "password"},
      {"mailbox add", 2, "usage: kestctl mailbox add"},
      {"frobnicate", 2, "unknown command"},
      {"", 2, "usage"},
  };
  for (const Step& step : steps) {
    const KestctlRun run = Kestctl(step.arguments);
    EXPECT_EQ(run.status, step.status) << "kestctl " << step.arguments << "\n" << run.output;
    // Only a substring is required, so the exact wording around it may change.
    EXPECT_NE(run.output.find(step.output), std::string::npos)
        << "kestctl " << step.arguments << "\n"
        << run.output;
  }
  EXPECT_TRUE(fs::is_directory(MailBoxDir("example.com", "alice") / "new"));
  // Deleting the mailbox also removes its Maildir.
  EXPECT_FALSE(fs::exists(MailBoxDir("example.com", "bob")));
}

TEST_F(StoreTest, ARunningStoreSeesKestctlChangesWithinASecond) {
  AddDomain("example.com");
  AddMailBox("alice@example.com", "pw");
  ASSERT_EQ(Deliver("alice@example.com", "Subject: hi\r\n\r\nhello\r\n"), 0);
  ASSERT_TRUE(Login("alice@example.com", "pw").Valid());
  // bob is not yet a known recipient.
  EXPECT_NE(TestRCPT("bob@example.com"), 0);

  ASSERT_EQ(Kestctl("mailbox add bob@example.com pw2").status, 0);
  ASSERT_EQ(Kestctl("mailbox passwd alice@example.com changed").status, 0);
  ASSERT_EQ(Kestctl("domain add other.org").status, 0);
  // Just over the second the running store is given to notice changes made by another process.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(TestRCPT("bob@example.com"), 0);
  EXPECT_GE(DomainNameToIndex("other.org"), 0);
  EXPECT_TRUE(Login("alice@example.com", "changed").Valid());

  const KestctlRun listing = Kestctl("mailbox list example.com");
  EXPECT_EQ(listing.status, 0);
  // Matching after a newline finds the row that begins with alice, not a mention elsewhere in the
  // output.
  const size_t line = listing.output.find("\nalice");
  ASSERT_NE(line, std::string::npos) << listing.output;
  // If alice's row is the last line, find returns npos and substr takes the rest of the output.
  const std::string alice =
      listing.output.substr(line + 1, listing.output.find('\n', line + 1) - line - 1);
  // The space-delimited 1 is the count from the single delivery above.
  EXPECT_NE(alice.find(" 1 "), std::string::npos) << "one message: " << alice;
  EXPECT_NE(alice.find("from 127.0.0.2"), std::string::npos) << "last login: " << alice;
}

}  // namespace
}  // namespace mailbox_test
