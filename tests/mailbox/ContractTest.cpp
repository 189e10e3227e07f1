// What the program relies on from the mailbox store, run against both the
// real library and the test double (built twice, KEST_STORE_DOUBLE set for
// the double), so the double the server's unit tests trust cannot drift
// from the real store. Everything is set up through the 29 functions.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mailbox/MailBox.h"
#include "mailbox/MailBoxWire.h"
#include "tests/mailbox/MailBoxHandle.h"
#ifdef KEST_STORE_DOUBLE
#include "mailbox/MailBoxDouble.h"
#else
#include "mailbox/MailBoxAdmin.h"
#endif

namespace {

namespace fs = std::filesystem;
using Ip = std::array<uint8_t, 4>;
constexpr Ip kLocalHost{127, 0, 0, 1};
constexpr Ip kOutside{127, 0, 0, 2};
constexpr Ip kOtherOutside{127, 0, 0, 3};

using mailbox_test::Handle;

// Each test starts from the same catalog in either build: other.org with carol, and example.com,
// made the default, with alice (aliases Info and sales) and bob (quota 100). In the real build the
// store lives in a fresh temporary directory named through KEST_MAILBOX_DIR; in the double build
// the double's Reset runs instead.
class ContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef KEST_STORE_DOUBLE
    mailbox_double::Reset();
#else
    std::string pattern = (fs::temp_directory_path() / "kest-contract-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::setenv("KEST_MAILBOX_DIR", (dir_ / "store").c_str(), 1);
    // setenv comes before this call, so the reset runs with the fresh directory already in the
    // environment.
    ASSERT_EQ(mailbox::admin::ResetStore(), mailbox::admin::Result::kOk);
#endif
    // other.org is created first, and the catalog test expects the first domain to be the default,
    // so example.com is made the default explicitly. Its index is looked up in lower case although
    // it was created as "Example.com".
    ASSERT_EQ(CreateDomain("other.org"), 0);
    ASSERT_EQ(CreateDomain("Example.com"), 0);
    example_ = DomainNameToIndex("example.com");
    ASSERT_GE(example_, 0);
    DomainInfo info{};
    info.Size = sizeof info;
    info.Mask = kDomainFieldDefault;
    info.DomainIndex = example_;
    info.IsDefault = 1;
    ASSERT_EQ(SetDomainInfo(&info), 0);
    AddMailBox(example_, "alice", "pw", "Info, sales");
    AddMailBox(example_, "bob", "pw2", "", 100);
    AddMailBox(DomainNameToIndex("other.org"), "carol", "pw3", "");
  }

  void TearDown() override {
#ifndef KEST_STORE_DOUBLE
    // ResetStore is expected to fail while a handle is open, which turns a handle a test forgot to
    // close into a failure here. Errors while removing the directory are ignored.
    EXPECT_EQ(mailbox::admin::ResetStore(), mailbox::admin::Result::kOk) << "a handle was left open";
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
#endif
  }

  // Makes each mailbox in two calls: CreateMailBox, whose result above 1000 is closed when the
  // function returns, then SetMailBoxInfo for the password, aliases and quota. Both strings are
  // padded with zero bytes to 511, so each buffer holds a terminated string of the size given.
  // Name is left null.
  static void AddMailBox(int32_t domain, const char* name, std::string password,
                         std::string aliases, int32_t quota = 0) {
    Handle created(CreateMailBox(domain, name));
    ASSERT_GT(created.Get(), 1000) << name;
    const int32_t index = MailBoxNameToIndex(domain, name);
    ASSERT_GE(index, 0) << name;
    password.resize(511);
    aliases.resize(511);
    MailBoxInfo info{};
    info.Size = sizeof info;
    info.Password = password.data();
    info.PasswordSize = 511;
    info.Aliases = aliases.data();
    info.AliasesSize = 511;
    info.Quota = quota;
    ASSERT_EQ(SetMailBoxInfo(domain, index, &info, 8), 0) << name;
  }

  // Opens the address for delivery, with no password or client address, and returns 0 or the
  // store's last error, so callers compare the result with codes such as kMailErrorFull.
  static int32_t Deliver(const std::string& address, const std::string& plain) {
    Handle handle(OpenMailBox(address.c_str(), nullptr, nullptr, 0));
    if (!handle.Valid()) return GetLastMailError();
    if (SendMessage(handle.Get(), plain.data(), static_cast<int32_t>(plain.size()), 0) != 0) {
      return GetLastMailError();
    }
    return 0;
  }

  // Returns the raw handle, -1 on failure, so tests can compare it with -1. Callers wrap a
  // successful result in Handle so it gets closed.
  static int32_t Login(const std::string& address, const std::string& password,
                       const Ip& ip = kOutside) {
    return OpenMailBox(address.c_str(), password.c_str(), ip.data(), 4);
  }

  // Asks for the length with a null buffer, reads into a buffer one byte longer to leave room for
  // a terminator, then trims to the reported length.
  static std::string Body(int32_t handle, int32_t number) {
    int32_t length = 0;
    if (GetMessageBody(handle, number, nullptr, &length) != 0) return "<no message>";
    std::string body(static_cast<size_t>(length) + 1, '\0');
    if (GetMessageBody(handle, number, body.data(), &length) != 0) return "<unreadable>";
    body.resize(static_cast<size_t>(length));
    return body;
  }

  // The wire form read with ReadMessageWire in pieces of the given size.
  static std::string Pieces(int32_t handle, int32_t number, int32_t piece) {
    // Each read starts at the length gathered so far, and a short read ends the loop. A 10-byte
    // wire form read in pieces of 3 takes reads of 3, 3, 3 and 1; a 9-byte one ends on a read of
    // 0.
    std::string wire;
    std::string buffer(static_cast<size_t>(piece), '\0');
    for (;;) {
      const int32_t got =
          ReadMessageWire(handle, number, static_cast<int64_t>(wire.size()), buffer.data(), piece);
      if (got < 0) return "<unreadable>";
      wire.append(buffer.data(), static_cast<size_t>(got));
      if (got < piece) return wire;
    }
  }

  // example_ is the index of example.com, looked up once in SetUp; dir_ is used by the real build
  // only.
  int32_t example_ = -1;
  fs::path dir_;
};

TEST_F(ContractTest, AddressesAliasesAndTheDefaultDomain) {
  const struct {
    const char* address;
    bool local;
  } rows[] = {
      {"alice@example.com", true}, {"ALICE@Example.COM", true}, {"info@example.com", true},
      {"Sales@example.com", true}, {"carol@other.org", true},   {"alice@other.org", false},
      {"nobody@example.com", false}, {"alice@elsewhere.net", false},
  };
  // A recipient is local only if it names a mailbox or alias of that same domain, in any case, so
  // alice is not found in other.org.
  for (const auto& row : rows) EXPECT_EQ(TestRCPT(row.address) == 0, row.local) << row.address;
  EXPECT_EQ(MailBoxNameToIndex(example_, "info"), -1) << "names only, never aliases";

  ASSERT_EQ(Deliver("info@example.com", "via alias\r\n"), 0);
  Handle session(Login("alice", "pw"));  // a bare name: the default domain
  ASSERT_TRUE(session.Valid());
  EXPECT_EQ(GetMessageCount(session.Get()), 1);
  // Deliver returns the store's error code from the failed open.
  EXPECT_EQ(Deliver("nobody@example.com", "x"), kMailErrorNoMailBox);
}

// Sizes are what POP3 clients count (CR LF line ends, no stuffing dots);
// the wire form has CR LF line ends whatever the message holds.
TEST_F(ContractTest, ListingWireFormsAndDeletion) {
  // size is the stored text with bare LF turned into CR LF, counting neither the dots added for
  // stuffing nor a line end added at the close. "a\n.\nb\n" counts 9, and "no final line end"
  // keeps 17 although its wire form gains CR LF. Body and ReadMessageWire both return the wire
  // form.
  const struct {
    std::string stored;
    std::string wire;
    int32_t size;
  } rows[] = {
      {".x\r\nbody\r\n", "..x\r\nbody\r\n", 10},
      {"no final line end", "no final line end\r\n", 17},
      {"a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n", 9},
      {"a\n.\nb\n", "a\r\n..\r\nb\r\n", 9},
      {"x\r\n.y\nz", "x\r\n..y\r\nz\r\n", 8},
  };
  constexpr int32_t kRows = static_cast<int32_t>(std::size(rows));
  // All rows are delivered before the login, so message numbers 1 to 5 follow the table order.
  for (const auto& row : rows) ASSERT_EQ(Deliver("alice@example.com", row.stored), 0);
  std::vector<int32_t> ids;
  {
    Handle session(Login("alice@example.com", "pw"));
    ASSERT_TRUE(session.Valid());
    ASSERT_EQ(GetMessageCount(session.Get()), kRows);
    int64_t total = 0;
    for (int32_t n = 1; n <= kRows; ++n) {
      int32_t size = -1;
      ASSERT_EQ(GetMessageScanListing(session.Get(), n, &size), 0);
      EXPECT_EQ(Body(session.Get(), n), rows[n - 1].wire) << n;
      EXPECT_EQ(Pieces(session.Get(), n, 3), rows[n - 1].wire) << n;
      EXPECT_EQ(size, rows[n - 1].size) << n;
      total += size;
      ids.push_back(GetMessageID(session.Get(), n));
      if (n > 1) {
        EXPECT_GT(ids.back(), ids[ids.size() - 2]) << "ids grow with arrival";
      }
    }
    // GetMailBoxSize is the sum of the scan sizes, here 10 + 17 + 9 + 9 + 8 = 53.
    EXPECT_EQ(GetMailBoxSize(session.Get()), total);
    // A deleted message is only marked. It reads as missing (id -1, kMailErrorNoMessage, no wire
    // bytes) until RSet clears every mark.
    EXPECT_EQ(DeleteMessage(session.Get(), 1), 0);
    EXPECT_EQ(GetMessageID(session.Get(), 1), -1);
    EXPECT_EQ(GetLastMailError(), kMailErrorNoMessage);
    char byte = 0;
    EXPECT_EQ(ReadMessageWire(session.Get(), 1, 0, &byte, 1), -1) << "a marked message is not read";
    EXPECT_EQ(RSet(session.Get()), 0);
    EXPECT_EQ(GetMessageID(session.Get(), 1), ids[0]) << "RSet unmarks";
    EXPECT_EQ(DeleteMessage(session.Get(), 2), 0);
    EXPECT_EQ(DeleteMessage(session.Get(), kRows + 1), -1);
    EXPECT_EQ(GetLastMailError(), kMailErrorNoMessage);
    // After RemoveMarkedMessages, message 3 keeps its number for the rest of this session. Only
    // the next session numbers the rest afresh, which makes ids[2] number 2 below.
    EXPECT_EQ(RemoveMarkedMessages(session.Get()), 0);
    EXPECT_EQ(GetMessageID(session.Get(), 3), ids[2]) << "numbers stay after a removal";
  }
  Handle again(Login("alice@example.com", "pw"));
  ASSERT_EQ(GetMessageCount(again.Get()), kRows - 1) << "the marked message went";
  EXPECT_EQ(GetMessageID(again.Get(), 1), ids[0]);
  EXPECT_EQ(GetMessageID(again.Get(), 2), ids[2]);
}

// A piece read from anywhere is the same as that part of the whole; reading
// on from where the last piece ended is the usual way.
TEST_F(ContractTest, WireFormIsReadInPiecesFromAnyOffset) {
  std::string plain;
  // 30000 lines, every seventh starting with a dot and the odd-numbered ones ending in a bare LF.
  // The wire form therefore grows through stuffed dots and added CRs and must be longer than the
  // input.
  for (int i = 0; i < 30000; ++i) plain += (i % 7 == 0 ? ".line " : "line ") + std::to_string(i) + (i % 2 ? "\n" : "\r\n");
  ASSERT_EQ(Deliver("alice@example.com", plain), 0);
  Handle session(Login("alice@example.com", "pw"));
  const std::string whole = Body(session.Get(), 1);
  ASSERT_GT(whole.size(), plain.size());
  // Pieces of 4000 and 100000 bytes must join into the same text as the single read. The offsets
  // below include one in the middle and the last byte, where 1 byte comes back.
  EXPECT_EQ(Pieces(session.Get(), 1, 4000), whole);
  EXPECT_EQ(Pieces(session.Get(), 1, 100000), whole);
  for (int64_t offset : {int64_t{0}, int64_t{123457}, int64_t{5}, static_cast<int64_t>(whole.size()) - 1}) {
    std::string piece(64, '\0');
    const int32_t got = ReadMessageWire(session.Get(), 1, offset, piece.data(), 64);
    ASSERT_GE(got, 0) << offset;
    piece.resize(static_cast<size_t>(got));
    EXPECT_EQ(piece, whole.substr(static_cast<size_t>(offset), 64)) << offset;
  }
  char byte = 0;
  // Reading at exactly the end returns 0 rather than an error, which is what ends Pieces when the
  // size is a multiple of the piece.
  EXPECT_EQ(ReadMessageWire(session.Get(), 1, static_cast<int64_t>(whole.size()), &byte, 1), 0);
}

// Messages that arrive during a session come after the ones listed, and an
// id is never given out twice, not even after the mailbox was deleted and
// made again (a client that leaves mail on the server remembers ids).
TEST_F(ContractTest, NumbersHoldInASessionAndIdsAreNeverReused) {
  ASSERT_EQ(Deliver("alice@example.com", "one\r\n"), 0);
  Handle session(Login("alice@example.com", "pw"));
  const int32_t first = GetMessageID(session.Get(), 1);
  ASSERT_EQ(Deliver("alice@example.com", "two\r\n"), 0);
  // GetMessageList reads the mailbox again within the open session and returns the new count. The
  // message that arrived is numbered after the one already listed.
  EXPECT_EQ(GetMessageList(session.Get()), 2);
  EXPECT_EQ(GetMessageID(session.Get(), 1), first);
  EXPECT_GT(GetMessageID(session.Get(), 2), first);

  ASSERT_EQ(Deliver("carol@other.org", "three\r\n"), 0);
  int32_t before = -1;
  {
    Handle carol(Login("carol@other.org", "pw3"));
    before = GetMessageID(carol.Get(), 1);
  }
  ASSERT_GT(DeleteDomain("other.org"), 1000);
  ASSERT_EQ(CreateDomain("other.org"), 0);
  AddMailBox(DomainNameToIndex("other.org"), "carol", "pw3", "");
  ASSERT_EQ(Deliver("carol@other.org", "four\r\n"), 0);
  Handle carol(Login("carol@other.org", "pw3"));
  ASSERT_EQ(GetMessageCount(carol.Get()), 1);
  EXPECT_GT(GetMessageID(carol.Get(), 1), before) << "the new mailbox does not repeat ids";
}

TEST_F(ContractTest, SmtpFilesAreStoredPlainBehindTheirHeader) {
  // The file is unlinked right after creation and stays readable through its descriptor. The
  // content is in SMTP form: the body line "..dot" is dot-stuffed and ".\r\n" ends the data.
  char path[] = "/tmp/kest-contract-smtp-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  const std::string smtp = "Subject: x\r\n\r\n..dot\r\n.\r\n";
  ASSERT_EQ(::write(fd, smtp.data(), smtp.size()), static_cast<ssize_t>(smtp.size()));
  {
    Handle delivery(OpenMailBox("alice@example.com", nullptr, nullptr, 0));
    // Both calls read the same descriptor, whose offset sits at the end after the write. The
    // bodies checked below show each call is expected to read the whole file regardless.
    EXPECT_EQ(SendMessageFromHandle(delivery.Get(), fd, "H: 1\r\n"), 0);
  }
  // This call takes a domain index rather than a handle; the counts below show it reaches both
  // alice and bob in example.com.
  EXPECT_EQ(SendMessageToAllFromHandle(example_, fd, "H: 2\r\n"), 0);
  ::close(fd);
  Handle session(Login("alice@example.com", "pw"));
  ASSERT_EQ(GetMessageCount(session.Get()), 2);
  // The header goes before the data and the terminating line is dropped. The stored text is plain,
  // so reading the wire form stuffs "..dot" again.
  EXPECT_EQ(Body(session.Get(), 1), "H: 1\r\nSubject: x\r\n\r\n..dot\r\n");
  EXPECT_EQ(Body(session.Get(), 2), "H: 2\r\nSubject: x\r\n\r\n..dot\r\n");
  Handle bob(Login("bob@example.com", "pw2"));
  EXPECT_EQ(GetMessageCount(bob.Get()), 1) << "mail to all reached bob too";
}

TEST_F(ContractTest, QuotaIsBytesStoredAndCountsRemovals) {
  // bob's quota is 100 bytes: 60 fits, 60 + 41 = 101 is refused with kMailErrorFull, and 60 + 40 =
  // 100 fits exactly. Deleting the first message frees 60 when the session closes, so 40 + 60 =
  // 100 fits again.
  EXPECT_EQ(Deliver("bob@example.com", std::string(60, 'x')), 0);
  EXPECT_EQ(Deliver("bob@example.com", std::string(41, 'x')), kMailErrorFull);
  EXPECT_EQ(Deliver("bob@example.com", std::string(40, 'x')), 0) << "exactly the quota";
  {
    Handle session(Login("bob@example.com", "pw2"));
    ASSERT_EQ(DeleteMessage(session.Get(), 1), 0);
  }
  EXPECT_EQ(Deliver("bob@example.com", std::string(60, 'x')), 0);
}

TEST_F(ContractTest, LoginsLockTheirMailBoxAndCarryTheirErrors) {
  EXPECT_EQ(Login("alice@example.com", "wrong"), -1);
  EXPECT_EQ(GetLastMailError(), kMailErrorBadPassword);
  EXPECT_EQ(Login("nobody@example.com", "pw"), -1);
  EXPECT_EQ(GetLastMailError(), kMailErrorNoMailBox);
  {
    Handle first(Login("alice@example.com", "pw"));
    ASSERT_TRUE(first.Valid());
    EXPECT_GE(first.Get(), 101);
    // A second login to the same mailbox, in any case, fails with kMailErrorLocked while the first
    // is open; delivery is not held up by the lock.
    EXPECT_EQ(Login("ALICE@example.com", "pw"), -1);
    EXPECT_EQ(GetLastMailError(), kMailErrorLocked);
    EXPECT_EQ(Deliver("alice@example.com", "not blocked\r\n"), 0);
  }
  Handle after(Login("alice@example.com", "pw"));
  EXPECT_TRUE(after.Valid()) << "close let the lock go";
}

TEST_F(ContractTest, RelayIsAllowedFromLocalHostAndAfterAPasswordLogin) {
  EXPECT_NE(IsAuthIP("anyone@elsewhere.net", kLocalHost.data(), 4), 0);
  EXPECT_EQ(IsAuthIP("anyone@elsewhere.net", kOutside.data(), 4), 0);
  // Before any login nothing relays from outside. The block below opens a session and closes it at
  // once, and the rows show the permission outlives the handle.
  EXPECT_EQ(IsAuthIP("alice@example.com", kOutside.data(), 4), 0);
  { Handle session(Login("alice@example.com", "pw", kOutside)); }
  const struct {
    const char* sender;
    const Ip& ip;
    bool allowed;
  } rows[] = {
      {"alice@example.com", kOutside, true},      // the mailbox that logged in
      {"bob@example.com", kOutside, false},       // another local mailbox
      {"ghost@example.com", kOutside, false},     // a local domain, no mailbox
      {"anyone@elsewhere.net", kOutside, true},   // outside sender
      {"alice@example.com", kOtherOutside, false},
      {"anyone@elsewhere.net", kOtherOutside, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(IsAuthIP(row.sender, row.ip.data(), 4) != 0, row.allowed)
        << row.sender << " from 127.0.0." << int{row.ip[3]};
  }
  // An address length of 3 is refused, so only 4-byte addresses count.
  EXPECT_EQ(IsAuthIP("alice@example.com", kOutside.data(), 3), 0) << "IPv4 addresses only";
}

}  // namespace
