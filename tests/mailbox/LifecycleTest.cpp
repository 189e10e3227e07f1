// A mailbox's life around its messages: removal while mail arrives, its
// size as the quota sees it, and settings read and written back.
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "tests/mailbox/StoreFixture.h"

namespace mailbox_test {
namespace {

int RunKestctl(const std::string& arguments) {
  const std::string command = std::string(KEST_BIN_DIR) + "/kestctl " + arguments + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LifecycleTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    domain_ = AddDomain("example.com");
  }
  int32_t domain_ = -1;
};

// kestctl removes the mailbox from another process; this process's catalog
// still lists it for up to a second, as the server's would.
TEST_F(LifecycleTest, DeliveryToAMailBoxRemovedMeanwhileFailsForNowAndLeavesNoDirectory) {
  AddMailBox("alice@example.com", "pw");
  Handle delivery = Open("alice@example.com");
  ASSERT_TRUE(delivery.Valid());
  ASSERT_EQ(RunKestctl("mailbox del alice@example.com"), 0);

  const std::string message = "Subject: late\r\n\r\nbody\r\n";
  EXPECT_EQ(SendMessage(delivery.Get(), message.data(), static_cast<int32_t>(message.size()), 0), -1);
  EXPECT_EQ(GetLastMailError(), kMailErrorLocked) << "a temporary failure";
  EXPECT_FALSE(fs::exists(MailBoxDir("example.com", "alice")))
      << "delivery made a directory that no mailbox owns";

  delivery.Close();
  AddMailBox("alice@example.com", "pw");
  Handle session = Login("alice@example.com", "pw");
  ASSERT_TRUE(session.Valid());
  EXPECT_EQ(GetMessageCount(session.Get()), 0);
}

TEST_F(LifecycleTest, QuotaCountsDeliveriesRemovalsAndFilesFoundAtOpening) {
  AddMailBox("alice@example.com", "pw", 100);
  const std::string forty(40, 'x');
  EXPECT_EQ(Deliver("alice@example.com", forty), 0);
  EXPECT_EQ(Deliver("alice@example.com", forty), 0);
  EXPECT_EQ(Deliver("alice@example.com", forty), kMailErrorFull);
  {
    Handle session = Login("alice@example.com", "pw");
    ASSERT_EQ(DeleteMessage(session.Get(), 1), 0);
  }
  EXPECT_EQ(Deliver("alice@example.com", forty), 0) << "the removal made room";

  // Another Maildir tool drops a file in; the store counts it once reopened.
  WriteFile(MailBoxDir("example.com", "alice") / "new" / "1700000000.foreign.host", forty);
  ASSERT_EQ(mailbox::admin::ResetStore(), mailbox::admin::Result::kOk);
  EXPECT_EQ(Deliver("alice@example.com", "x"), kMailErrorFull);
}

TEST_F(LifecycleTest, OpeningTheStoreRemakesTheMaildirOfAnExistingMailBox) {
  AddMailBox("alice@example.com", "pw");
  fs::remove_all(MailBoxDir("example.com", "alice"));
  EXPECT_EQ(Deliver("alice@example.com", "x"), kMailErrorLocked);
  ASSERT_EQ(mailbox::admin::ResetStore(), mailbox::admin::Result::kOk);
  EXPECT_EQ(Deliver("alice@example.com", "x"), 0);
}

// The administration pages read a mailbox's record and write it back with
// the password or alias list changed; the rest must stay as it was even
// where the record could not hold it.
TEST_F(LifecycleTest, WritingBackAReadRecordChangesOnlyWhatTheCallerChanged) {
  std::string longAliases;
  for (int i = 0; longAliases.size() < 100; ++i) longAliases += "alias" + std::to_string(i) + ",";
  AddMailBox("alice@example.com", "pw", 0, longAliases);
  ASSERT_EQ(mailbox::admin::SetQuota("alice@example.com", 5'000'000'000), mailbox::admin::Result::kOk);
  const int32_t index = MailBoxNameToIndex(domain_, "alice");
  char name[511] = {}, password[511] = {}, aliases[40] = {};  // a short alias buffer
  MailBoxInfo info{};
  info.Size = sizeof(MailBoxInfo);
  info.Name = name;
  info.NameSize = sizeof name;
  info.Password = password;
  info.PasswordSize = sizeof password;
  info.Aliases = aliases;
  info.AliasesSize = sizeof aliases;
  ASSERT_EQ(GetMailBoxInfo(domain_, index, &info, 8), 0);
  EXPECT_EQ(info.Quota, INT32_MAX);
  std::strcpy(password, "changed");
  ASSERT_EQ(SetMailBoxInfo(domain_, index, &info, 8), 0);

  std::vector<mailbox::admin::MailBoxSummary> boxes;
  ASSERT_EQ(mailbox::admin::ListMailBoxes("example.com", boxes), mailbox::admin::Result::kOk);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].quota, 5'000'000'000);
  EXPECT_EQ(boxes[0].aliases, longAliases);
  EXPECT_TRUE(Login("alice@example.com", "changed").Valid());

  info.Quota = 1000;
  ASSERT_EQ(SetMailBoxInfo(domain_, index, &info, 8), 0);
  ASSERT_EQ(mailbox::admin::ListMailBoxes("example.com", boxes), mailbox::admin::Result::kOk);
  EXPECT_EQ(boxes[0].quota, 1000) << "a quota the caller did change is stored";
}

}  // namespace
}  // namespace mailbox_test
