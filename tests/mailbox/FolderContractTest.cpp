// What the IMAP server relies on from the store's folder functions, run
// against both the real library and the test double (KEST_STORE_DOUBLE),
// so the double cannot drift from the store: UIDs, flags, copies, folders,
// quota over all folders, POP3 and IMAP on one mailbox, and the change
// announcement.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "mailbox/MailBox.h"
#include "mailbox/MailBoxFolders.h"
#include "tests/mailbox/MailBoxHandle.h"
#ifdef KEST_STORE_DOUBLE
#include "mailbox/MailBoxDouble.h"
#else
#include "mailbox/MailBoxAdmin.h"
#endif

namespace {

namespace fs = std::filesystem;
constexpr std::array<uint8_t, 4> kPeer{127, 0, 0, 2};
constexpr const char* kUser = "ann@example.com";

using mailbox_test::Handle;

// A plain message in an anonymous file, as the IMAP server hands APPEND's
// literal over.
class PlainFile {
 public:
  // Writes the content into a std::tmpfile file, which is removed when closed. fflush pushes the
  // bytes out of stdio's buffer so that reads through the descriptor from Fd see all of them; the
  // position is left at the end.
  explicit PlainFile(const std::string& content) {
    std::FILE* file = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), file);
    std::fflush(file);
    file_ = file;
  }
  ~PlainFile() { std::fclose(file_); }
  int Fd() const { return ::fileno(file_); }

 private:
  std::FILE* file_;
};

class FolderContract : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef KEST_STORE_DOUBLE
    mailbox_double::Reset();
    mailbox_double::AddDomain("example.com", true);
    mailbox_double::AddMailBox(kUser, "pw", 2000);
#else
    std::string pattern = (fs::temp_directory_path() / "kest-folders-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::setenv("KEST_MAILBOX_DIR", (dir_ / "store").c_str(), 1);
    ASSERT_EQ(mailbox::admin::ResetStore(), mailbox::admin::Result::kOk);
    ASSERT_EQ(mailbox::admin::AddDomain("example.com"), mailbox::admin::Result::kOk);
    ASSERT_EQ(mailbox::admin::AddMailBox(kUser, "pw", 2000, ""), mailbox::admin::Result::kOk);
#endif
  }
  void TearDown() override {
#ifndef KEST_STORE_DOUBLE
    EXPECT_EQ(mailbox::admin::ResetStore(), mailbox::admin::Result::kOk) << "a handle was left open";
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
#endif
  }

  static void Deliver(const std::string& plain) {
    Handle handle(OpenMailBox(kUser, nullptr, nullptr, 0));
    ASSERT_TRUE(handle.Valid());
    ASSERT_EQ(SendMessage(handle.Get(), plain.data(), static_cast<int32_t>(plain.size()), 0), 0);
  }
  static int32_t Open() { return OpenFolders(kUser, "pw", kPeer.data(), 4); }

  // Asks for the length, then the text, and splits it at each '\n'. Every name, the last included,
  // is expected to be followed by a newline. A failed call gives the single entry "<failed>",
  // which matches no real list.
  static std::vector<std::string> Names(int32_t handle, bool subscribed = false) {
    int32_t length = 0;
    if (GetFolderNames(handle, subscribed, nullptr, &length) != 0) return {"<failed>"};
    std::string text(static_cast<size_t>(length), '\0');
    if (GetFolderNames(handle, subscribed, text.data(), &length) != 0) return {"<failed>"};
    std::vector<std::string> names;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      names.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return names;
  }
  // A first call with no buffer gives the count, with a negative result counting as none. The
  // second call fills at most that many, and the vector is cut to what it returned.
  static std::vector<FolderMessage> Messages(int32_t handle) {
    std::vector<FolderMessage> messages(static_cast<size_t>(std::max(GetFolderMessages(handle, nullptr, 0), 0)));
    const int32_t count = GetFolderMessages(handle, messages.data(), static_cast<int32_t>(messages.size()));
    messages.resize(static_cast<size_t>(std::max(count, 0)));
    return messages;
  }
  static std::vector<uint32_t> Uids(int32_t handle) {
    std::vector<uint32_t> uids;
    for (const FolderMessage& m : Messages(handle)) uids.push_back(m.Uid);
    return uids;
  }
  // claim is passed on to SelectFolder; the inbox test shows that a claiming selection takes the
  // recent messages, so the next one reports Recent 0. A failure is reported, and the zeroed
  // status is still returned.
  static FolderStatus Select(int32_t handle, const char* folder, bool claim = true) {
    FolderStatus status{};
    status.Size = sizeof status;
    EXPECT_EQ(SelectFolder(handle, folder, claim, &status), 0) << folder << " " << GetLastMailError();
    return status;
  }
  static FolderStatus Status(int32_t handle, const char* folder) {
    FolderStatus status{};
    status.Size = sizeof status;
    EXPECT_EQ(GetFolderStatus(handle, folder, &status), 0) << folder << " " << GetLastMailError();
    return status;
  }
  // Reads in 7-byte pieces, each starting at the length gathered so far, so a message spans many
  // reads. Stops at the first read that returns 0 or less.
  static std::string Read(int32_t handle, uint32_t uid) {
    std::string text;
    char piece[7];
    for (int32_t got; (got = ReadFolderMessage(handle, uid, static_cast<int64_t>(text.size()), piece, sizeof piece)) > 0;)
      text.append(piece, static_cast<size_t>(got));
    return text;
  }
  // The PlainFile lives until AppendMessage returns; the UID validity it reports is dropped.
  static int32_t Append(int32_t handle, const char* folder, const std::string& plain, uint32_t flags, uint32_t* uid) {
    PlainFile file(plain);
    uint32_t validity = 0;
    return AppendMessage(handle, folder, file.Fd(), flags, 0, uid, &validity);
  }

  fs::path dir_;
};

TEST_F(FolderContract, LoginChecksThePasswordTakesNoLockAndMakesTheUsualFolders) {
  EXPECT_EQ(OpenFolders(kUser, "wrong", kPeer.data(), 4), -1);
  EXPECT_EQ(GetLastMailError(), kMailErrorBadPassword);
  EXPECT_EQ(OpenFolders("nobody@example.com", "pw", kPeer.data(), 4), -1);
  EXPECT_EQ(GetLastMailError(), kMailErrorNoMailBox);
  Handle folders(Open());
  ASSERT_TRUE(folders.Valid());
  Handle second(Open());
  EXPECT_TRUE(second.Valid()) << "IMAP sessions share a mailbox";
  Handle pop3(OpenMailBox(kUser, "pw", kPeer.data(), 4));
  EXPECT_TRUE(pop3.Valid()) << "an IMAP session must not hold the POP3 lock";
  // The first login provides five folders in this order, all of them subscribed.
  EXPECT_EQ(Names(folders.Get()), (std::vector<std::string>{"INBOX", "Drafts", "Junk", "Sent", "Trash"}));
  EXPECT_EQ(Names(folders.Get(), true), (std::vector<std::string>{"INBOX", "Drafts", "Junk", "Sent", "Trash"}));
  // A POP3 handle offers no folder functions.
  int32_t length = 0;
  EXPECT_EQ(GetFolderNames(pop3.Get(), 0, nullptr, &length), -1);
}

TEST_F(FolderContract, InboxUidsArePop3IdsAndNeverComeBack) {
  Deliver("Subject: 1\r\n\r\none\r\n");
  Deliver("Subject: 2\r\n\r\ntwo\r\n");
  Handle folders(Open());
  // "inbox" in lower case selects INBOX. Both delivered messages count as recent, and UidNext lies
  // above the largest UID.
  const FolderStatus selected = Select(folders.Get(), "inbox");
  EXPECT_EQ(selected.Messages, 2u);
  EXPECT_EQ(selected.Recent, 2u);
  EXPECT_NE(selected.UidValidity, 0u);
  const std::vector<uint32_t> uids = Uids(folders.Get());
  ASSERT_EQ(uids.size(), 2u);
  EXPECT_LT(uids[0], uids[1]);
  EXPECT_GT(selected.UidNext, uids[1]);
  {
    Handle pop3(OpenMailBox(kUser, "pw", kPeer.data(), 4));
    // INBOX UIDs and POP3 message ids are the same numbers.
    EXPECT_EQ(GetMessageID(pop3.Get(), 1), static_cast<int32_t>(uids[0]));
    EXPECT_EQ(GetMessageID(pop3.Get(), 2), static_cast<int32_t>(uids[1]));
    EXPECT_EQ(DeleteMessage(pop3.Get(), 2), 0);  // removed when the POP3 session ends
  }
  // FolderChanged reports the removal. After a new listing shows only the first UID, it reports 0.
  EXPECT_EQ(FolderChanged(folders.Get()), 1);
  EXPECT_EQ(Uids(folders.Get()), std::vector<uint32_t>{uids[0]});
  EXPECT_EQ(FolderChanged(folders.Get()), 0);
  // The removed message's UID is not given again, and the next UID stays.
  const FolderStatus again = Select(folders.Get(), "INBOX");
  EXPECT_EQ(again.UidValidity, selected.UidValidity);
  EXPECT_EQ(again.UidNext, selected.UidNext);
  EXPECT_EQ(again.Recent, 0u) << "the first selection claimed them";
  // A new delivery is reported, and its UID is at least the UidNext seen before the removal.
  Deliver("Subject: 3\r\n\r\nthree\r\n");
  EXPECT_EQ(FolderChanged(folders.Get()), 1);
  const std::vector<uint32_t> now = Uids(folders.Get());
  ASSERT_EQ(now.size(), 2u);
  EXPECT_GE(now[1], selected.UidNext);
}

TEST_F(FolderContract, FlagsStayAndExpungeRemovesOnlyDeletedMessages) {
  Deliver("Subject: a\r\n\r\na\r\n");
  Deliver("Subject: b\r\n\r\nb\r\n");
  Handle folders(Open());
  Select(folders.Get(), "INBOX");
  const std::vector<uint32_t> uids = Uids(folders.Get());
  ASSERT_EQ(uids.size(), 2u);
  // SetMessageFlags sets the given flags on one UID, and an unknown UID fails with
  // kMailErrorNoMessage.
  EXPECT_EQ(SetMessageFlags(folders.Get(), uids[0], kMessageSeen | kMessageFlagged), 0);
  EXPECT_EQ(SetMessageFlags(folders.Get(), uids[1], kMessageDeleted | kMessageAnswered), 0);
  EXPECT_EQ(SetMessageFlags(folders.Get(), 999999, kMessageSeen), -1);
  EXPECT_EQ(GetLastMailError(), kMailErrorNoMessage);
  std::vector<FolderMessage> listed = Messages(folders.Get());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Flags, static_cast<uint32_t>(kMessageSeen | kMessageFlagged));
  EXPECT_EQ(listed[1].Flags, static_cast<uint32_t>(kMessageDeleted | kMessageAnswered));
  // Only uids[1] lacks Seen, so Unseen is 1.
  EXPECT_EQ(Status(folders.Get(), "INBOX").Unseen, 1u);
  // Both UIDs are passed, but only the one flagged Deleted is removed; the call returns the number
  // removed, 1.
  EXPECT_EQ(ExpungeMessages(folders.Get(), uids.data(), 2), 1);
  EXPECT_EQ(Uids(folders.Get()), std::vector<uint32_t>{uids[0]});
  // A second session sees the flags set by the first, so they are stored with the message.
  Handle other(Open());
  Select(other.Get(), "INBOX");
  listed = Messages(other.Get());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Flags, static_cast<uint32_t>(kMessageSeen | kMessageFlagged)) << "flags are kept";
}

TEST_F(FolderContract, CopyAndMoveGiveNewUidsInTheTargetAndKeepFlags) {
  Deliver("Subject: a\r\n\r\na\r\n");
  Deliver("Subject: b\r\n\r\nb\r\n");
  Handle folders(Open());
  Select(folders.Get(), "INBOX");
  const std::vector<uint32_t> uids = Uids(folders.Get());
  ASSERT_EQ(SetMessageFlags(folders.Get(), uids[1], kMessageSeen), 0);
  uint32_t copied[2] = {};
  uint32_t validity = 0;
  // The 0 argument copies: the copies get new, rising UIDs in Trash, and the returned validity is
  // Trash's.
  ASSERT_EQ(CopyMessages(folders.Get(), uids.data(), 2, "Trash", 0, copied, &validity), 0);
  EXPECT_EQ(validity, Status(folders.Get(), "Trash").UidValidity);
  EXPECT_LT(copied[0], copied[1]);
  EXPECT_EQ(Uids(folders.Get()), uids) << "a copy leaves the source";
  uint32_t moved[2] = {};
  const uint32_t missing[2] = {uids[0], 999999};
  // With 1 the messages move. The message that is present leaves INBOX and gets a UID above both
  // copies; the unknown UID 999999 gets 0 and does not fail the call.
  ASSERT_EQ(CopyMessages(folders.Get(), missing, 2, "Sent", 1, moved, &validity), 0);
  EXPECT_GT(moved[0], copied[1]);
  EXPECT_EQ(moved[1], 0u) << "a message that is not there is left out";
  EXPECT_EQ(Uids(folders.Get()), std::vector<uint32_t>{uids[1]});
  // copied is passed to a call that fails, and the checks below rely on it still holding the UIDs
  // from the first copy.
  EXPECT_EQ(CopyMessages(folders.Get(), uids.data(), 1, "Nowhere", 0, copied, &validity), -1);
  EXPECT_EQ(GetLastMailError(), kMailErrorNoFolder);
  Select(folders.Get(), "Trash");
  // Trash lists the copies in UID order, the Seen flag carried over, and a copy reads back the
  // original text.
  const std::vector<FolderMessage> trash = Messages(folders.Get());
  ASSERT_EQ(trash.size(), 2u);
  EXPECT_EQ(trash[0].Uid, copied[0]);
  EXPECT_EQ(trash[1].Flags, static_cast<uint32_t>(kMessageSeen));
  EXPECT_EQ(Read(folders.Get(), copied[1]), "Subject: b\r\n\r\nb\r\n");
}

TEST_F(FolderContract, FoldersAreMadeRenamedAndDeletedByTheRules) {
  Handle folders(Open());
  // '.' separates levels, and creating a path makes its missing parents, so Work and Work.Projects
  // exist afterwards. Names compare without case, so "inbox" clashes with INBOX.
  EXPECT_EQ(CreateFolder(folders.Get(), "Work.Projects.Kest"), 0) << "parents are made too";
  EXPECT_EQ(CreateFolder(folders.Get(), "Work"), -1);
  EXPECT_EQ(GetLastMailError(), kMailErrorFolderExists);
  EXPECT_EQ(CreateFolder(folders.Get(), "inbox"), -1);
  EXPECT_EQ(GetLastMailError(), kMailErrorFolderExists);
  // The refused names are: empty, one with an empty level, a leading or trailing separator, '/',
  // '*' and a control byte.
  for (const char* bad : {"", "a..b", ".a", "a.", "a/b", "a*", "x\x7f"}) {
    EXPECT_EQ(CreateFolder(folders.Get(), bad), -1) << bad;
    EXPECT_EQ(GetLastMailError(), kMailErrorBadFolderName) << bad;
  }
  // Neither a folder with children nor INBOX can be deleted, and both give kMailErrorFolderInUse.
  EXPECT_EQ(DeleteFolder(folders.Get(), "Work"), -1) << "it holds folders";
  EXPECT_EQ(GetLastMailError(), kMailErrorFolderInUse);
  EXPECT_EQ(DeleteFolder(folders.Get(), "INBOX"), -1);
  EXPECT_EQ(GetLastMailError(), kMailErrorFolderInUse);
  uint32_t uid = 0;
  ASSERT_EQ(Append(folders.Get(), "Work.Projects", "Subject: p\r\n\r\np\r\n", kMessageSeen, &uid), 0);
  const uint32_t validity = Status(folders.Get(), "Work.Projects").UidValidity;
  // Renaming moves the whole subtree and makes the missing parent Old. The UID validity and the
  // appended message go with it.
  EXPECT_EQ(RenameFolder(folders.Get(), "Work", "Old.Work"), 0);
  const std::vector<std::string> names = Names(folders.Get());
  for (const char* name : {"Old", "Old.Work", "Old.Work.Projects", "Old.Work.Projects.Kest"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  EXPECT_EQ(std::find(names.begin(), names.end(), "Work"), names.end());
  EXPECT_EQ(Status(folders.Get(), "Old.Work.Projects").UidValidity, validity) << "a rename keeps the UIDs";
  Select(folders.Get(), "Old.Work.Projects");
  EXPECT_EQ(Uids(folders.Get()), std::vector<uint32_t>{uid});
  SelectFolder(folders.Get(), nullptr, 0, nullptr);
  // A folder cannot be renamed into its own subtree.
  EXPECT_EQ(RenameFolder(folders.Get(), "Old", "Old.Inner"), -1);
  // Deleting a leaf works once, and its name is free to be used again afterwards.
  EXPECT_EQ(DeleteFolder(folders.Get(), "Old.Work.Projects.Kest"), 0);
  EXPECT_EQ(DeleteFolder(folders.Get(), "Old.Work.Projects.Kest"), -1);
  EXPECT_EQ(GetLastMailError(), kMailErrorNoFolder);
  EXPECT_EQ(CreateFolder(folders.Get(), "Old.Work.Projects.Kest"), 0);
  // Subscription is switched per folder with 1 or 0 and changes only the subscribed list.
  EXPECT_EQ(SubscribeFolder(folders.Get(), "Old.Work", 1), 0);
  EXPECT_EQ(SubscribeFolder(folders.Get(), "Sent", 0), 0);
  const std::vector<std::string> subscribed = Names(folders.Get(), true);
  EXPECT_NE(std::find(subscribed.begin(), subscribed.end(), "Old.Work"), subscribed.end());
  EXPECT_EQ(std::find(subscribed.begin(), subscribed.end(), "Sent"), subscribed.end());
}

TEST_F(FolderContract, RenamingInboxMovesItsMessages) {
  Deliver("Subject: a\r\n\r\na\r\n");
  Handle folders(Open());
  // Renaming INBOX moves its messages into the new folder and leaves INBOX in place, empty.
  ASSERT_EQ(RenameFolder(folders.Get(), "INBOX", "Archive"), 0);
  EXPECT_EQ(Status(folders.Get(), "INBOX").Messages, 0u);
  EXPECT_EQ(Status(folders.Get(), "Archive").Messages, 1u);
}

TEST_F(FolderContract, TheQuotaCountsEveryFolder) {
  Handle folders(Open());
  uint32_t uid = 0;
  // Each append is 14 header bytes plus 900, or 914 bytes. Sent and Drafts together hold 1828 of
  // ann's 2000, and a third append would make 2742. A delivery of 917 bytes is refused for the
  // same reason, so delivery counts every folder, not just INBOX.
  const std::string big(900, 'x');
  ASSERT_EQ(Append(folders.Get(), "Sent", "Subject: s\r\n\r\n" + big, 0, &uid), 0);
  ASSERT_EQ(Append(folders.Get(), "Drafts", "Subject: d\r\n\r\n" + big, kMessageDraft, &uid), 0);
  EXPECT_EQ(Append(folders.Get(), "Trash", "Subject: t\r\n\r\n" + big, 0, &uid), -1);
  EXPECT_EQ(GetLastMailError(), kMailErrorFull);
  Handle delivery(OpenMailBox(kUser, nullptr, nullptr, 0));
  const std::string message = "Subject: over\r\n\r\n" + big;
  EXPECT_EQ(SendMessage(delivery.Get(), message.data(), static_cast<int32_t>(message.size()), 0), -1);
  EXPECT_EQ(GetLastMailError(), kMailErrorFull);
  Select(folders.Get(), "Drafts");
  EXPECT_EQ(Messages(folders.Get()).at(0).Flags, static_cast<uint32_t>(kMessageDraft));
  // The test relies on uid still holding the UID from the Drafts append, the last one that
  // succeeded. Drafts is selected, so this copies the draft: a copy would raise the total to 2742
  // and fails, while a move keeps it at 1828.
  const uint32_t sent[1] = {uid};
  uint32_t copy[1] = {};
  uint32_t validity = 0;
  EXPECT_EQ(CopyMessages(folders.Get(), sent, 1, "Trash", 0, copy, &validity), -1) << "a copy counts";
  EXPECT_EQ(GetLastMailError(), kMailErrorFull);
  EXPECT_EQ(CopyMessages(folders.Get(), sent, 1, "Trash", 1, copy, &validity), 0) << "a move does not";
}

TEST_F(FolderContract, ADeliveryIsAnnouncedOnTheChangeDescriptor) {
  Handle folders(Open());
  Select(folders.Get(), "INBOX");
  Messages(folders.Get());
  // The descriptor turns readable after a delivery. A poll with timeout 0 checks without waiting,
  // and the delivery is given up to a second.
  const int fd = GetMailChangeDescriptor();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FolderChanged(folders.Get()), 0);
  pollfd quiet{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&quiet, 1, 0), 0) << "nothing to announce yet";
  Deliver("Subject: new\r\n\r\nnew\r\n");
  pollfd ready{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 1000), 1);
  // After FolderChanged reports the delivery and the folder is listed again, the descriptor is no
  // longer readable.
  EXPECT_EQ(FolderChanged(folders.Get()), 1);
  EXPECT_EQ(Messages(folders.Get()).size(), 1u);
  pollfd taken{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&taken, 1, 0), 0) << "taking the changes empties the descriptor";
}

TEST_F(FolderContract, MessagesReadWithCrLfLineEndsAndNothingElseChanged) {
  Handle folders(Open());
  uint32_t uid = 0;
  // Text appended with bare LF ends reads back with CR LF. The leading dot is not stuffed and no
  // line end is added after "last", so the listed size is that form's 24 bytes.
  ASSERT_EQ(Append(folders.Get(), "INBOX", "Subject: x\n\n.dot\nlast", 0, &uid), 0);
  Select(folders.Get(), "INBOX");
  const std::vector<FolderMessage> listed = Messages(folders.Get());
  ASSERT_EQ(listed.size(), 1u);
  const std::string form = Read(folders.Get(), uid);
  EXPECT_EQ(form, "Subject: x\r\n\r\n.dot\r\nlast");
  EXPECT_EQ(listed[0].Size, static_cast<int64_t>(form.size()));
  int64_t seconds = 0;
  // GetMessageTime gives Unix seconds, which the test expects within 5 of now, the time of the
  // append.
  ASSERT_EQ(GetMessageTime(folders.Get(), uid, &seconds), 0);
  EXPECT_LE(std::abs(seconds - ::time(nullptr)), 5);
}

}  // namespace
