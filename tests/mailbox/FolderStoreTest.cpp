// The real store's folders on disk: Maildir++ layout, flags in file names,
// UIDs that survive other programs' renames and the store's reopening,
// validities that change only when a folder is made anew, the sizes kept in
// the database, and changes other programs make announced without a look
// at the disk.
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "mailbox/MailBoxFolders.h"
#include "tests/mailbox/StoreFixture.h"

namespace mailbox_test {
namespace {

// Mailbox that every test here works on; SetUp creates it with the password "pw".
constexpr const char* kUser = "joe@example.com";

class FolderStoreTest : public StoreTest {
 protected:
  // The domain has to exist before AddMailBox can place the mailbox in it, and box_ then names
  // that mailbox's Maildir root.
  void SetUp() override {
    StoreTest::SetUp();
    AddDomain("example.com");
    AddMailBox(kUser, "pw");
    box_ = MailBoxDir("example.com", "joe");
  }

  // Opens a folder session for kUser; the Handle closes it when it goes out of scope.
  static Handle Folders() { return Handle(OpenFolders(kUser, "pw", kOutside.data(), 4)); }
  // Size is set first so the call knows how large the struct is. A failed select is reported with
  // the folder name, and the zeroed status is still returned.
  static FolderStatus Select(int32_t handle, const char* folder) {
    FolderStatus status{};
    status.Size = sizeof status;
    EXPECT_EQ(SelectFolder(handle, folder, 1, &status), 0) << folder;
    return status;
  }
  // Two-call pattern: a null buffer returns the count, and a second call fills that many. Negative
  // results are clamped to zero, so an error gives an empty vector rather than a huge allocation.
  static std::vector<FolderMessage> Listing(int32_t handle) {
    std::vector<FolderMessage> messages(static_cast<size_t>(std::max(GetFolderMessages(handle, nullptr, 0), 0)));
    messages.resize(static_cast<size_t>(
        std::max(GetFolderMessages(handle, messages.data(), static_cast<int32_t>(messages.size())), 0)));
    return messages;
  }
  // Reads at most 4096 bytes from offset 0 and trims to the length returned; a negative result
  // gives an empty string.
  static std::string Read(int32_t handle, uint32_t uid) {
    std::string text(4096, '\0');
    const int32_t got = ReadFolderMessage(handle, uid, 0, text.data(), static_cast<int32_t>(text.size()));
    text.resize(static_cast<size_t>(std::max(got, 0)));
    return text;
  }
  // True only when the one descriptor polls readable within ms milliseconds; 0 checks without
  // waiting.
  static bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  // The domain holds only joe, so the first summary is his; at() throws if the list comes back
  // empty.
  mailbox::admin::MailBoxSummary Summary() {
    std::vector<mailbox::admin::MailBoxSummary> boxes;
    EXPECT_EQ(mailbox::admin::ListMailBoxes("example.com", boxes), mailbox::admin::Result::kOk);
    return boxes.at(0);
  }

  fs::path box_;
};

// Files written as mutt and other Maildir programs write them: their own
// names, LF line ends, moved from new/ to cur/ with flags added.
TEST_F(FolderStoreTest, AnotherProgramsMaildirKeepsItsUidsThroughRenamesAndReopening) {
  // Plain LF line ends and no info suffix, as a new, unread Maildir message has.
  WriteFile(box_ / "new" / "1700000000.M1P1.host", "Subject: one\n\nfirst\n");
  WriteFile(box_ / "new" / "1700000001.M2P1.host", "Subject: two\n\nsecond\n");
  std::vector<FolderMessage> before;
  {
    Handle folders = Folders();
    Select(folders.Get(), "INBOX");
    before = Listing(folders.Get());
    ASSERT_EQ(before.size(), 2u);
    // Lines are served with CRLF, so the 20-byte LF file counts as 23 bytes: one CR for each of
    // its three lines.
    EXPECT_EQ(Read(folders.Get(), before[0].Uid), "Subject: one\r\n\r\nfirst\r\n");
    EXPECT_EQ(before[0].Size, 23);
    // The other program reads both and flags the first.
    fs::rename(box_ / "new" / "1700000000.M1P1.host", box_ / "cur" / "1700000000.M1P1.host:2,FS");
    fs::rename(box_ / "new" / "1700000001.M2P1.host", box_ / "cur" / "1700000001.M2P1.host:2,");
    // The renames alone must make the folder report a change.
    EXPECT_EQ(FolderChanged(folders.Get()), 1);
    const std::vector<FolderMessage> after = Listing(folders.Get());
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].Uid, before[0].Uid);
    EXPECT_EQ(after[1].Uid, before[1].Uid);
    EXPECT_EQ(after[0].Flags, static_cast<uint32_t>(kMessageSeen | kMessageFlagged));
    EXPECT_EQ(after[1].Flags, 0u);
    // Flags set here are written the way the other program reads them, and
    // its own letters stay.
    fs::rename(box_ / "cur" / "1700000001.M2P1.host:2,", box_ / "cur" / "1700000001.M2P1.host:2,a");
    EXPECT_EQ(SetMessageFlags(folders.Get(), before[1].Uid, kMessageAnswered | kMessageSeen), 0);
    // R and S are inserted in order ahead of the foreign "a", which is kept.
    EXPECT_TRUE(fs::exists(box_ / "cur" / "1700000001.M2P1.host:2,RSa"));
  }
  // Reopening drops everything held in memory, so the UIDs and flags checked next must come from
  // what was stored.
  ASSERT_EQ(mailbox::admin::ResetStore(), mailbox::admin::Result::kOk);
  Handle pop3 = Login(kUser, "pw");
  // POP3 message numbers are the same UIDs the folder session sees.
  EXPECT_EQ(MessageIds(pop3.Get()), (std::vector<int32_t>{static_cast<int32_t>(before[0].Uid),
                                                          static_cast<int32_t>(before[1].Uid)}))
      << "POP3 shows the same numbers";
  pop3.Close();
  Handle folders = Folders();
  Select(folders.Get(), "INBOX");
  const std::vector<FolderMessage> reopened = Listing(folders.Get());
  ASSERT_EQ(reopened.size(), 2u);
  EXPECT_EQ(reopened[0].Uid, before[0].Uid);
  EXPECT_EQ(reopened[1].Uid, before[1].Uid);
  EXPECT_EQ(reopened[1].Flags, static_cast<uint32_t>(kMessageAnswered | kMessageSeen));
}

// Hundreds of files another program drops at once get their UIDs together,
// each its own, above every UID before them and below every one after.
TEST_F(FolderStoreTest, ManyFilesDroppedAtOnceAreNumberedInOrder) {
  ASSERT_EQ(Deliver(kUser, "Subject: before\r\n\r\nx\r\n"), 0);
  for (int i = 0; i < 300; ++i) {
    // 300 names that differ only in the M part, all already in cur/ and marked seen.
    WriteFile(box_ / "cur" / ("1700000000.M" + std::to_string(i) + "P9.other:2,S"), "Subject: dropped\n\nx\n");
  }
  Handle folders = Folders();
  Select(folders.Get(), "INBOX");
  const std::vector<FolderMessage> listed = Listing(folders.Get());
  ASSERT_EQ(listed.size(), 301u);
  // Strictly increasing over all 301 entries, so no two messages share a UID.
  for (size_t i = 1; i < listed.size(); ++i) EXPECT_LT(listed[i - 1].Uid, listed[i].Uid) << i;
  ASSERT_EQ(Deliver(kUser, "Subject: after\r\n\r\nx\r\n"), 0);
  ASSERT_EQ(FolderChanged(folders.Get()), 1);
  const std::vector<FolderMessage> later = Listing(folders.Get());
  ASSERT_EQ(later.size(), 302u);
  // The delivery after the drop numbers above the highest dropped file.
  EXPECT_GT(later.back().Uid, listed.back().Uid);
  FolderStatus status{};
  status.Size = sizeof status;
  ASSERT_EQ(GetFolderStatus(folders.Get(), "INBOX", &status), 0);
  // UidNext must lie above the highest UID that was handed out.
  EXPECT_GT(status.UidNext, later.back().Uid);
}

TEST_F(FolderStoreTest, FoldersAreMaildirPlusPlusSubdirectories) {
  Handle folders = Folders();
  // Opening a session is enough to create these folders, each with a cur/ directory and the
  // maildirfolder marker.
  for (const char* special : {".Sent", ".Drafts", ".Trash", ".Junk"}) {
    EXPECT_TRUE(fs::is_directory(box_ / special / "cur")) << special;
    EXPECT_TRUE(fs::exists(box_ / special / "maildirfolder")) << special;
  }
  // The dot separates levels, so the parent .Lists is created along with .Lists.Kest.
  ASSERT_EQ(CreateFolder(folders.Get(), "Lists.Kest"), 0);
  EXPECT_TRUE(fs::is_directory(box_ / ".Lists" / "new"));
  EXPECT_TRUE(fs::is_directory(box_ / ".Lists.Kest" / "tmp"));
  // A folder another program made is a folder here too.
  fs::create_directories(box_ / ".Made" / "cur");
  fs::create_directories(box_ / ".Made" / "new");
  WriteFile(box_ / ".Made" / "cur" / "1700000000.M9P9.host:2,S", "Subject: m\n\nm\n");
  FolderStatus status{};
  status.Size = sizeof status;
  ASSERT_EQ(GetFolderStatus(folders.Get(), "Made", &status), 0);
  EXPECT_EQ(status.Messages, 1u);
  // The S in the file name counts the message as seen.
  EXPECT_EQ(status.Unseen, 0u);
  // POP3 sees INBOX only.
  uint32_t uid = 0, validity = 0;
  std::FILE* file = std::tmpfile();
  std::fputs("Subject: sent\r\n\r\nsent\r\n", file);
  // The store reads through the descriptor, so the FILE buffer must be flushed first or the bytes
  // are not yet in the file.
  std::fflush(file);
  ASSERT_EQ(AppendMessage(folders.Get(), "Sent", ::fileno(file), kMessageSeen, 1600000000, &uid, &validity), 0);
  std::fclose(file);
  const auto sent = FilesIn(box_ / ".Sent" / "cur");
  ASSERT_EQ(sent.size(), 1u);
  // The stored name starts with the UID and ends with the seen flag that was passed.
  EXPECT_EQ(sent[0].substr(0, sent[0].find('.')), std::to_string(uid)) << sent[0];
  EXPECT_EQ(sent[0].substr(sent[0].size() - 4), ":2,S");
  struct stat info {};
  ASSERT_EQ(::stat((box_ / ".Sent" / "cur" / sent[0]).c_str(), &info), 0);
  // The file's modification time carries the arrival time that was given.
  EXPECT_EQ(info.st_mtime, 1600000000) << "the arrival time given";
  Handle pop3 = Login(kUser, "pw");
  // The appended message went to Sent, and POP3 counts INBOX only.
  EXPECT_EQ(GetMessageCount(pop3.Get()), 0);
}

TEST_F(FolderStoreTest, AFolderMadeAnewHasANewValidityAndOldOnesKeepTheirs) {
  Handle folders = Folders();
  ASSERT_EQ(CreateFolder(folders.Get(), "Box"), 0);
  const uint32_t first = Select(folders.Get(), "Box").UidValidity;
  const uint32_t inbox = Select(folders.Get(), "INBOX").UidValidity;
  // Clears the selection so Box is not the selected folder when it is deleted.
  SelectFolder(folders.Get(), nullptr, 0, nullptr);
  ASSERT_EQ(DeleteFolder(folders.Get(), "Box"), 0);
  ASSERT_EQ(CreateFolder(folders.Get(), "Box"), 0);
  // Recreated under the same name, Box gets a validity that differs from the first one.
  EXPECT_NE(Select(folders.Get(), "Box").UidValidity, first);
  folders.Close();
  ASSERT_EQ(mailbox::admin::ResetStore(), mailbox::admin::Result::kOk);
  Handle again = Folders();
  // INBOX keeps its validity across the reopening.
  EXPECT_EQ(Select(again.Get(), "INBOX").UidValidity, inbox);
}

TEST_F(FolderStoreTest, SizesAndCountsOfEveryFolderAreKeptAndCorrected) {
  ASSERT_EQ(Deliver(kUser, "Subject: a\r\n\r\n0123456789\r\n"), 0);
  Handle folders = Folders();
  Select(folders.Get(), "INBOX");
  const std::vector<FolderMessage> inbox = Listing(folders.Get());
  uint32_t copied[1] = {};
  uint32_t validity = 0;
  // The copy into Trash counts in the mailbox totals: two messages, twice the size.
  ASSERT_EQ(CopyMessages(folders.Get(), &inbox[0].Uid, 1, "Trash", 0, copied, &validity), 0);
  EXPECT_EQ(Summary().messageCount, 2);
  EXPECT_EQ(Summary().size, 2 * inbox[0].Size);
  ASSERT_EQ(SetMessageFlags(folders.Get(), inbox[0].Uid, kMessageDeleted), 0);
  // The message must carry the deleted flag before expunge removes it; one message is removed.
  ASSERT_EQ(ExpungeMessages(folders.Get(), &inbox[0].Uid, 1), 1);
  EXPECT_EQ(Summary().messageCount, 1);
  folders.Close();
  // A message another program drops into a folder while the store is
  // closed is counted when the server opens it (an administration command's
  // opening takes the figures as they are).
  WriteFile(box_ / ".Trash" / "new" / "1700000000.M5P5.host", "Subject: b\r\n\r\nb\r\n");
  ASSERT_EQ(mailbox::admin::ResetStore(), mailbox::admin::Result::kOk);
  // Opening a folder session as the server does triggers the recount; the figure is the Trash copy
  // plus the dropped file.
  Folders().Close();
  EXPECT_EQ(Summary().messageCount, 2);
}

TEST_F(FolderStoreTest, AnotherProgramsChangeIsAnnouncedAtOnce) {
  Handle folders = Folders();
  Select(folders.Get(), "Trash");
  Listing(folders.Get());
  const int fd = GetMailChangeDescriptor();
  ASSERT_GE(fd, 0);
  // No change yet, so the descriptor must not be readable.
  EXPECT_FALSE(Readable(fd, 0));
  WriteFile(box_ / ".Trash" / "tmp" / "1700000000.M7P7.host", "Subject: c\n\nc\n");
  // Written in tmp/ and then renamed into new/, the way a Maildir delivery does; the descriptor
  // must become readable within a second without any call into the store.
  fs::rename(box_ / ".Trash" / "tmp" / "1700000000.M7P7.host", box_ / ".Trash" / "new" / "1700000000.M7P7.host");
  EXPECT_TRUE(Readable(fd, 1000));
  EXPECT_EQ(FolderChanged(folders.Get()), 1);
  const std::vector<FolderMessage> listed = Listing(folders.Get());
  ASSERT_EQ(listed.size(), 1u);
  // Removal is announced the same way, and the listing then comes back empty.
  fs::remove(box_ / ".Trash" / "new" / "1700000000.M7P7.host");
  EXPECT_TRUE(Readable(fd, 1000));
  EXPECT_EQ(FolderChanged(folders.Get()), 1);
  EXPECT_TRUE(Listing(folders.Get()).empty());
}

}  // namespace
}  // namespace mailbox_test
