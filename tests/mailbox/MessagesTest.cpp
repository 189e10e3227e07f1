// Storing, listing, reading and deleting messages through the C functions.
#include <algorithm>
#include <cstring>

#include "mailbox/MailBoxUsage.h"
#include "mailbox/MailBoxWire.h"

#include "tests/mailbox/StoreFixture.h"

namespace mailbox_test {
namespace {

// Each test here starts from a fresh store with the domain example.com and two mailboxes, alice
// and bob, both with password "pw" and the default quota argument of 0.
class MessagesTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base SetUp must run first. It makes the temporary directory and resets the store that
    // AddDomain and AddMailBox then write into.
    StoreTest::SetUp();
    domain_ = AddDomain("example.com");
    AddMailBox("alice@example.com", "pw");
    AddMailBox("bob@example.com", "pw");
  }

  // Returns the contents of every file in the mailbox's new/ directory, in directory iteration
  // order. That order is unspecified, so callers compare whole lists only when one file is
  // expected or when all files are equal.
  std::vector<std::string> StoredFiles(const std::string& name) {
    std::vector<std::string> contents;
    for (const std::string& file : FilesIn(MailBoxDir("example.com", name) / "new")) {
      contents.push_back(ReadFile(MailBoxDir("example.com", name) / "new" / file));
    }
    return contents;
  }

  // The index DomainNameToIndex gave for example.com; it stays -1 until SetUp runs.
  int32_t domain_ = -1;
};

// The test expects three ranges. A delivery handle from Open is at least 101, a handle from
// CreateMailBox is above 1000, and an unknown address gives -1 with kMailErrorNoMailBox. Handle
// closes only values above 0, so the -1 is never passed to CloseMailBox.
TEST_F(MessagesTest, HandlesAreNumberedAsCallersExpect) {
  Handle delivery = Open("alice@example.com");
  EXPECT_GE(delivery.Get(), 101);
  Handle created(CreateMailBox(domain_, "carol"));
  EXPECT_GT(created.Get(), 1000);
  Handle missing = Open("nobody@example.com");
  EXPECT_EQ(missing.Get(), -1);
  EXPECT_EQ(GetLastMailError(), kMailErrorNoMailBox);
}

// stored is the bytes delivered, wire is what GetMessageBody must return, and size is what the
// scan listing must report.
struct WireCase {
  const char* name;
  std::string stored;
  std::string wire;
  int32_t size;  // as clients count it: CR LF line ends, no stuffing
};

TEST_F(MessagesTest, MessagesAreReadInPop3WireFormWithConsistentSizes) {
  // For "dot line", the stored 10 bytes become 11 on the wire because the leading dot is doubled,
  // but the listing stays 10. For "LF line ends", "a\n.\n" is 4 bytes and each bare LF counts as
  // CR LF, giving 6. For "no final line end", the wire adds CR LF but the size stays 9.
  const WireCase cases[] = {
      {"dot line", ".x\r\nbody\r\n", "..x\r\nbody\r\n", 10},
      {"lone dot inside", "a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n", 9},
      {"stuffed already", "a\r\n..b\r\n", "a\r\n...b\r\n", 8},
      {"no final line end", "last line", "last line\r\n", 9},
      {"LF line ends", "a\n.\n", "a\r\n..\r\n", 6},
      {"empty", "", "", 0},
  };
  // The messages are delivered in table order, and the checks below assume message n is
  // cases[n-1].
  for (const WireCase& row : cases)
    ASSERT_EQ(Deliver("alice@example.com", row.stored), 0) << row.name;

  Handle session = Login("alice@example.com", "pw");
  ASSERT_TRUE(session.Valid());
  ASSERT_EQ(GetMessageCount(session.Get()), static_cast<int32_t>(std::size(cases)));
  int64_t total = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const WireCase& row = cases[i];
    const auto number = static_cast<int32_t>(i + 1);
    int32_t listed = -1;
    ASSERT_EQ(GetMessageScanListing(session.Get(), number, &listed), 0) << row.name;
    EXPECT_EQ(listed, row.size) << row.name;
    EXPECT_EQ(Body(session.Get(), number), row.wire) << row.name;
    // The listed sizes add up to 10+9+8+9+6+0 = 42, and GetMailBoxSize must report the same total.
    total += listed;
  }
  EXPECT_EQ(GetMailBoxSize(session.Get()), total);
  // Each delivery makes one file, the empty message included.
  EXPECT_EQ(StoredFiles("alice").size(), std::size(cases));

  // A short buffer gets exactly as many bytes as it has room for.
  char buffer[8];
  // The buffer is filled with '#' so that any byte written past the granted length shows up.
  std::memset(buffer, '#', sizeof buffer);
  int32_t length = 4;
  // length is in and out: 4 bytes of room go in, and the bytes written come back. Message 1's wire
  // form starts "..x\r", and the fifth byte must still be '#'.
  ASSERT_EQ(GetMessageBody(session.Get(), 1, buffer, &length), 0);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(std::string(buffer, 5), "..x\r#");
}

// header is passed to SendMessageFromHandle and is expected at the front of the stored file, file
// is the SMTP data stream, and onDisk is the expected file content.
struct SmtpCase {
  const char* name;
  std::string header;
  std::string file;
  std::string onDisk;
};

TEST_F(MessagesTest, SmtpFilesAreStoredPlain) {
  // A leading ".." becomes "." and the line "." ends the data, with anything after it dropped.
  // Data without an end line is kept as it is, and dots that do not start a line are left alone.
  const SmtpCase cases[] = {
      {"stuffed line and end line", "Return-Path: <a@b.c>\r\n",
       "Subject: x\r\n\r\n..dot\r\nplain\r\n.\r\n",
       "Return-Path: <a@b.c>\r\nSubject: x\r\n\r\n.dot\r\nplain\r\n"},
      {"bytes after the end line", "", "a\r\n.\r\nNOT PART\r\n", "a\r\n"},
      {"no end line", "H: 1\r\n", "a\r\nb", "H: 1\r\na\r\nb"},
      {"only the end line", "H: 1\r\n", ".\r\n", "H: 1\r\n"},
      {"a line of two dots", "", "..\r\n.\r\n", ".\r\n"},
      {"dot not at a line start", "", "a.b\r\nx..\r\n.\r\n", "a.b\r\nx..\r\n"},
  };
  for (const SmtpCase& row : cases) {
    const fs::path dir = MailBoxDir("example.com", "bob") / "new";
    // new/ is emptied each round so that StoredFiles sees only this row's file.
    for (const std::string& file : FilesIn(dir)) fs::remove(dir / file);
    MessageFile file(base_, row.file);
    Handle handle = Open("bob@example.com");
    ASSERT_EQ(SendMessageFromHandle(handle.Get(), file.Fd(), row.header.c_str()), 0) << row.name;
    EXPECT_EQ(StoredFiles("bob"), std::vector<std::string>{row.onDisk}) << row.name;
  }

  // Read back, the first message is what the client sent.
  const SmtpCase& first = cases[0];
  const fs::path dir = MailBoxDir("example.com", "bob") / "new";
  for (const std::string& file : FilesIn(dir)) fs::remove(dir / file);
  MessageFile file(base_, first.file);
  Handle delivery = Open("bob@example.com");
  ASSERT_EQ(SendMessageFromHandle(delivery.Get(), file.Fd(), ""), 0);
  Handle session = Login("bob@example.com", "pw");
  // Body re-stuffs the plain stored text, so ".dot" reads back as "..dot". Adding the end line
  // gives back exactly the stream the client sent; the empty header keeps Return-Path out.
  EXPECT_EQ(Body(session.Get(), 1) + ".\r\n", first.file);
}

// SendMessageToAllFromHandle takes the domain index rather than a mailbox handle, and each copy
// starts with the given header.
TEST_F(MessagesTest, MailToAllReachesEveryMailBoxOfTheDomain) {
  MessageFile file(base_, "Subject: all\r\n\r\n..hi\r\n.\r\n");
  ASSERT_EQ(SendMessageToAllFromHandle(domain_, file.Fd(), "X-To: all\r\n"), 0);
  for (const char* name : {"alice", "bob"}) {
    EXPECT_EQ(StoredFiles(name),
              std::vector<std::string>{"X-To: all\r\nSubject: all\r\n\r\n.hi\r\n"})
        << name;
  }
  // Only one domain exists, so index 99 must be refused.
  EXPECT_NE(SendMessageToAllFromHandle(99, file.Fd(), ""), 0);
}

// With a quota of 100, the first 60 bytes fit and 60+41 = 101 is refused. 60+40 = 100 equals the
// quota and is accepted, so the next single byte is refused. The refused deliveries leave nothing
// in tmp/.
TEST_F(MessagesTest, DeliveryOverQuotaFailsWithError3) {
  AddMailBox("small@example.com", "pw", 100);
  EXPECT_EQ(Deliver("small@example.com", std::string(60, 'a')), 0);
  EXPECT_EQ(Deliver("small@example.com", std::string(41, 'b')), kMailErrorFull);
  EXPECT_EQ(Deliver("small@example.com", std::string(40, 'c')), 0) << "exactly up to the quota";
  EXPECT_EQ(Deliver("small@example.com", "d"), kMailErrorFull);
  EXPECT_EQ(FilesIn(MailBoxDir("example.com", "small") / "new").size(), 2u);
  EXPECT_TRUE(FilesIn(MailBoxDir("example.com", "small") / "tmp").empty()) << "no draft left";
}

TEST_F(MessagesTest, LoginLocksTheMailBoxUntilClose) {
  Handle first = Login("alice@example.com", "pw");
  ASSERT_GE(first.Get(), 101);
  // The upper-case address reaches the same locked mailbox, so the test expects the local part to
  // match regardless of case.
  Handle second = Login("ALICE@example.com", "pw");
  EXPECT_EQ(second.Get(), -1);
  EXPECT_EQ(GetLastMailError(), kMailErrorLocked);
  EXPECT_EQ(Deliver("alice@example.com", "while logged in\r\n"), 0) << "delivery is never blocked";
  // The temporary Handle is destroyed at the end of the full expression, so bob's lock is released
  // at once.
  EXPECT_TRUE(Login("bob@example.com", "pw").Valid()) << "other mailboxes are free";
  // Closing the first session frees the lock. The third login then sees the message delivered
  // while alice was locked.
  first.Close();
  Handle third = Login("alice@example.com", "pw");
  EXPECT_TRUE(third.Valid());
  EXPECT_EQ(GetMessageCount(third.Get()), 1);
}

TEST_F(MessagesTest, LoginFailuresCarryTheirErrorNumbers) {
  // The handle that CreateMailBox returns is closed at once. "fresh" has no password set, so even
  // the empty password is refused.
  Handle(CreateMailBox(domain_, "fresh")).Close();
  struct {
    const char* address;
    const char* password;
    int32_t error;
  } const rows[] = {
      {"alice@example.com", "wrong", kMailErrorBadPassword},
      {"alice@example.com", "PW", kMailErrorBadPassword},
      {"alice@example.com", "", kMailErrorBadPassword},
      {"fresh@example.com", "", kMailErrorBadPassword},  // no password set yet
      {"nobody@example.com", "pw", kMailErrorNoMailBox},
      {"alice@nowhere.org", "pw", kMailErrorNoMailBox},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(OpenMailBox(row.address, row.password, kOutside.data(), 4), -1) << row.address;
    EXPECT_EQ(GetLastMailError(), row.error) << row.address << " / " << row.password;
  }
}

TEST_F(MessagesTest, DeletionsAreMarkedUndoneByRSetAndCarriedOutAtClose) {
  for (const char* text : {"one\r\n", "two\r\n", "three\r\n"})
    ASSERT_EQ(Deliver("alice@example.com", text), 0);
  std::vector<int32_t> ids;
  {
    Handle session = Login("alice@example.com", "pw");
    // The ids are captured before any marks, so the check after reopening can name which messages
    // survived.
    ids = MessageIds(session.Get());
    ASSERT_EQ(DeleteMessage(session.Get(), 1), 0);
    ASSERT_EQ(DeleteMessage(session.Get(), 3), 0);
    int32_t size = 0;
    // A marked message is hidden from the scan listing and reports kMailErrorNoMessage. Marking it
    // twice fails.
    EXPECT_EQ(GetMessageScanListing(session.Get(), 1, &size), -1);
    EXPECT_EQ(GetLastMailError(), kMailErrorNoMessage);
    EXPECT_EQ(DeleteMessage(session.Get(), 1), -1) << "already marked";
    EXPECT_EQ(Body(session.Get(), 2), "two\r\n") << "numbers do not move while open";
    // RSet clears every mark, so message 1 is readable again and only message 2, marked
    // afterwards, is removed at close.
    ASSERT_EQ(RSet(session.Get()), 0);
    EXPECT_EQ(Body(session.Get(), 1), "one\r\n");
    ASSERT_EQ(DeleteMessage(session.Get(), 2), 0);
    // Only three messages exist, so number 4 is out of range.
    EXPECT_EQ(DeleteMessage(session.Get(), 4), -1);
    EXPECT_EQ(GetLastMailError(), kMailErrorNoMessage);
    EXPECT_EQ(FilesIn(MailBoxDir("example.com", "alice") / "new").size(), 3u) << "not before close";
  }
  // The session scope above has ended, so the marked "two" is gone. The remaining messages are
  // renumbered 1 and 2 but keep their ids.
  Handle session = Login("alice@example.com", "pw");
  EXPECT_EQ(MessageIds(session.Get()), (std::vector<int32_t>{ids[0], ids[2]}));
  EXPECT_EQ(Body(session.Get(), 2), "three\r\n");
}

TEST_F(MessagesTest, MessageIdsStayStableAcrossOpens) {
  ASSERT_EQ(Deliver("alice@example.com", "a\r\n"), 0);
  ASSERT_EQ(Deliver("alice@example.com", "b\r\n"), 0);
  std::vector<int32_t> first;
  {
    Handle session = Login("alice@example.com", "pw");
    first = MessageIds(session.Get());
    ASSERT_EQ(first.size(), 2u);
    EXPECT_LT(first[0], first[1]);
    // A number past the count gives -1 as the id.
    EXPECT_EQ(GetMessageID(session.Get(), 3), -1);

    ASSERT_EQ(Deliver("alice@example.com", "c\r\n"), 0);
    // The message list is a snapshot taken at login. GetMessageList rescans, returns the new count
    // of 3, and keeps existing marks and numbers.
    EXPECT_EQ(GetMessageCount(session.Get()), 2) << "the list is as of the login";
    DeleteMessage(session.Get(), 1);
    EXPECT_EQ(GetMessageList(session.Get()), 3);
    EXPECT_EQ(GetMessageID(session.Get(), 1), -1) << "the mark survives a new list";
    EXPECT_EQ(Body(session.Get(), 3), "c\r\n");
  }
  // A restart of the store keeps the numbers.
  ASSERT_EQ(mailbox::admin::ResetStore(), mailbox::admin::Result::kOk);
  ASSERT_EQ(Deliver("alice@example.com", "d\r\n"), 0);
  Handle session = Login("alice@example.com", "pw");
  const std::vector<int32_t> now = MessageIds(session.Get());
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0], first[1]);
  EXPECT_GT(now[1], first[1]);
  EXPECT_GT(now[2], now[1]);
  // Each store-written file name begins with its id and a dot, and carries a ",S=" size field.
  for (const std::string& file : FilesIn(MailBoxDir("example.com", "alice") / "new")) {
    EXPECT_EQ(file.find(std::to_string(now[0]) + ".") == 0 ||
                  file.find(std::to_string(now[1]) + ".") == 0 ||
                  file.find(std::to_string(now[2]) + ".") == 0,
              true)
        << file << " starts with its number";
    EXPECT_NE(file.find(",S="), std::string::npos) << file;
  }
}

// Files that other Maildir tools write: LF line ends, names of their own
// (often starting with the time, so two may start alike), flags added as
// ":2,S" and moves from new/ to cur/. Each keeps its own id across sessions,
// is read whole in wire form and sized as clients count it.
TEST_F(MessagesTest, OtherToolsFilesKeepTheirOwnIdsAndAreServedInWireForm) {
  ASSERT_EQ(Deliver("alice@example.com", "Subject: own\r\n\r\n.dot\r\n"), 0);
  const fs::path dir = MailBoxDir("example.com", "alice");
  const std::string own = FilesIn(dir / "new").at(0);
  // The stored message is 14 + 2 + 6 = 22 bytes, already with CR LF line ends. W= excludes the
  // stuffing dot, so it also equals 22.
  EXPECT_NE(own.find(",S=22,W=22"), std::string::npos) << own << ": W= counts no stuffing dot";
  // Plain is 19 bytes with four bare LFs, so the listing is 19 + 4 = 23. The name carries no size.
  const std::string first = "Subject: a\n\n.\nbody\n";
  // Plain is 32 bytes with two bare LFs, giving 34, which is also the W= in the name.
  const std::string second = "Subject: b\n\nend without line end";
  WriteFile(dir / "new" / "1700000000.M1P77.otherhost", first);
  WriteFile(dir / "new" / "1700000000.M2P77.otherhost,S=32,W=34", second);

  std::vector<int32_t> ids;
  {
    Handle session = Login("alice@example.com", "pw");
    ASSERT_EQ(GetMessageCount(session.Get()), 3);
    ids = MessageIds(session.Get());
    // Both file names start with the same time prefix, yet each must get its own id.
    EXPECT_NE(ids[1], ids[2]) << "two foreign files never share an id";
    EXPECT_GT(ids[1], ids[0]);
    EXPECT_EQ(Body(session.Get(), 2), "Subject: a\r\n\r\n..\r\nbody\r\n");
    // A text not ending in a line end gets CR LF added in wire form.
    EXPECT_EQ(Body(session.Get(), 3), "Subject: b\r\n\r\nend without line end\r\n");
    int32_t size = 0;
    ASSERT_EQ(GetMessageScanListing(session.Get(), 2, &size), 0);
    EXPECT_EQ(size, 23);
    ASSERT_EQ(GetMessageScanListing(session.Get(), 3, &size), 0);
    EXPECT_EQ(size, 34);
  }
  // The other tool marks them seen and moves them to cur/.
  for (const std::string& file : FilesIn(dir / "new")) fs::rename(dir / "new" / file, dir / "cur" / (file + ":2,S"));
  Handle session = Login("alice@example.com", "pw");
  EXPECT_EQ(MessageIds(session.Get()), ids);
  EXPECT_EQ(Body(session.Get(), 2), "Subject: a\r\n\r\n..\r\nbody\r\n");
  // Moved again while the session reads: found by its base name.
  fs::rename(dir / "cur" / "1700000000.M1P77.otherhost:2,S", dir / "cur" / "1700000000.M1P77.otherhost:2,RS");
  EXPECT_EQ(Body(session.Get(), 2), "Subject: a\r\n\r\n..\r\nbody\r\n");
  ASSERT_EQ(DeleteMessage(session.Get(), 2), 0);
  // RemoveMarkedMessages removes at once, without waiting for close.
  EXPECT_EQ(RemoveMarkedMessages(session.Get()), 0);
  EXPECT_FALSE(fs::exists(dir / "cur" / "1700000000.M1P77.otherhost:2,RS"));
}

// A message that shows up with a lower number than those listed (another
// process's delivery, a file put back) joins the end: numbers never move.
TEST_F(MessagesTest, ListingAgainOnlyAppends) {
  ASSERT_EQ(Deliver("alice@example.com", "a\r\n"), 0);
  ASSERT_EQ(Deliver("alice@example.com", "b\r\n"), 0);
  const fs::path dir = MailBoxDir("example.com", "alice");
  std::vector<std::string> files = FilesIn(dir / "new");
  // std::stoul reads the leading digits, which are the id, so files[0] is the older message "a".
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return std::stoul(a) < std::stoul(b);
  });
  // "a" is moved out of new/ before login, so the session lists "b" as message 1.
  fs::rename(dir / "new" / files[0], dir / files[0]);
  Handle session = Login("alice@example.com", "pw");
  ASSERT_EQ(Body(session.Get(), 1), "b\r\n");
  // When "a" comes back, GetMessageList reports 2 and appends "a" as message 2, even though its id
  // is lower.
  fs::rename(dir / files[0], dir / "new" / files[0]);
  EXPECT_EQ(GetMessageList(session.Get()), 2);
  EXPECT_EQ(Body(session.Get(), 1), "b\r\n");
  EXPECT_EQ(Body(session.Get(), 2), "a\r\n");
}

// A marked message that cannot be removed is reported, and stays marked.
TEST_F(MessagesTest, AFailedRemovalIsReported) {
  ASSERT_EQ(Deliver("alice@example.com", "a\r\n"), 0);
  const fs::path dir = MailBoxDir("example.com", "alice");
  const std::string file = FilesIn(dir / "new").at(0);
  Handle session = Login("alice@example.com", "pw");
  ASSERT_EQ(DeleteMessage(session.Get(), 1), 0);
  // Something in the way that unlink cannot remove, even for root.
  fs::rename(dir / "new" / file, dir / "kept");
  fs::create_directories(dir / "new" / file / "x");
  EXPECT_EQ(RemoveMarkedMessages(session.Get()), -1);
  fs::remove_all(dir / "new" / file);
  fs::rename(dir / "kept", dir / "new" / file);
  EXPECT_EQ(RemoveMarkedMessages(session.Get()), 0);
  EXPECT_TRUE(FilesIn(dir / "new").empty());
}

}  // namespace
// The size and count the administration shows come from the catalog: kept
// by every delivery and removal, and set from the files when the store opens
// (after a crash, or when another tool dropped files in).
TEST_F(MessagesTest, UsageFollowsDeliveriesRemovalsAndFilesOfOtherTools) {
  // Index of alice within the domain. The range check below takes the two mailboxes to be indices
  // 0 and 1.
  const int32_t alice = MailBoxNameToIndex(domain_, "alice");
  using Usage = std::pair<int64_t, int32_t>;
  auto usage = [&] {
    int64_t size = -1;
    int32_t count = -1;
    // The arguments are domain, first index and count. The return value is how many entries were
    // filled: 1 here.
    EXPECT_EQ(GetMailBoxUsage(domain_, alice, 1, &size, &count), 1);
    return Usage(size, count);
  };
  EXPECT_EQ(usage(), Usage(0, 0));
  ASSERT_EQ(Deliver("alice@example.com", "a\r\n"), 0);
  ASSERT_EQ(Deliver("alice@example.com", "bcd\r\n"), 0);
  // "a\r\n" is 3 bytes and "bcd\r\n" is 5, giving 8 bytes in 2 messages.
  EXPECT_EQ(usage(), Usage(8, 2));
  {
    Handle session = Login("alice@example.com", "pw");
    ASSERT_EQ(DeleteMessage(session.Get(), 1), 0);
    EXPECT_EQ(usage(), Usage(8, 2));  // marked, not yet removed
  }
  // Closing removed the marked "a\r\n": 8 - 3 = 5 bytes, in 1 message.
  EXPECT_EQ(usage(), Usage(5, 1));
  WriteFile(MailBoxDir("example.com", "alice") / "new" / "1700000000.M1P77.otherhost", "xy\n");
  ASSERT_EQ(mailbox::admin::ResetStore(), mailbox::admin::Result::kOk);
  // After the reset the foreign "xy\n" counts as its 3 plain bytes, not its listed 4: 5 + 3 = 8.
  EXPECT_EQ(usage(), Usage(8, 2));
  // A range: both mailboxes at once, cut at the end of the list.
  int64_t sizes[3] = {};
  int32_t counts[3] = {};
  // Three entries are asked for but only two mailboxes exist, so 2 are filled.
  ASSERT_EQ(GetMailBoxUsage(domain_, 0, 3, sizes, counts), 2);
  EXPECT_EQ(Usage(sizes[alice], counts[alice]), Usage(8, 2));
  EXPECT_EQ(Usage(sizes[1 - alice], counts[1 - alice]), Usage(0, 0));
  // Starting at index 2 fills nothing and returns 0. An unknown domain returns -1.
  EXPECT_EQ(GetMailBoxUsage(domain_, 2, 1, sizes, counts), 0);
  EXPECT_EQ(GetMailBoxUsage(99, 0, 1, sizes, counts), -1);
}

}  // namespace mailbox_test
