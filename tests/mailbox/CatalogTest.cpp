// Domains, mailboxes, aliases, settings and relay permission through the
// store's C functions.
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include "tests/mailbox/StoreFixture.h"

namespace mailbox_test {
namespace {

// Asks for the length with a null buffer first, then reads into a buffer 500 bytes longer than
// needed and pre-filled with 'x'. The check below can pass only if the store itself writes a
// terminating zero right after the name. For "b.org" the length is 5, the buffer is 505 bytes, and
// name[5] must be '\0'. The two marker strings turn a failed call into a mismatched name in the
// caller's comparison instead of stopping the test.
std::string DomainNameAt(int32_t index) {
  int32_t length = 0;
  if (GetDomainName(index, nullptr, &length) != 0) return "<none>";
  std::string name(static_cast<size_t>(length) + 500, 'x');
  if (GetDomainName(index, name.data(), &length) != 0) return "<unreadable>";
  EXPECT_EQ(name[static_cast<size_t>(length)], '\0');
  return name.substr(0, static_cast<size_t>(length));
}

TEST_F(StoreTest, DomainsAreCreatedFoundAndDeletedWithoutRegardToCase) {
  // The second call differs only in case and is expected to fail, so domain names are compared
  // without case; the name is read back in lower case below.
  EXPECT_EQ(CreateDomain("Example.COM"), 0);
  EXPECT_NE(CreateDomain("example.com"), 0) << "the same domain twice";
  EXPECT_EQ(CreateDomain("b.org"), 0);
  // b.org was created after example.com yet takes index 0, so an index taken before a creation or
  // deletion may point at another domain afterwards.
  ASSERT_EQ(DomainCount(), 2);
  EXPECT_EQ(DomainNameAt(0), "b.org") << "indexes follow the names";
  EXPECT_EQ(DomainNameAt(1), "example.com");
  EXPECT_EQ(DomainNameToIndex("EXAMPLE.com"), 1);
  EXPECT_LT(DomainNameToIndex("example.net"), 0);

  // CreateMailBox takes a domain index, here 1 for example.com, and its result is expected above
  // 1000. The handle is closed at once, and the count and lookup that follow show the mailbox
  // stays.
  Handle created(CreateMailBox(1, "Alice"));
  EXPECT_GT(created.Get(), 1000);
  created.Close();
  EXPECT_EQ(GetMailBoxCount(1), 1);
  EXPECT_EQ(MailBoxNameToIndex(1, "ALICE"), 0);
  // Lookups ignore case in both parts of the address, but a mailbox belongs to one domain only, so
  // alice is unknown in b.org.
  EXPECT_EQ(TestRCPT("alice@Example.Com"), 0);
  EXPECT_NE(TestRCPT("bob@example.com"), 0);
  EXPECT_NE(TestRCPT("alice@b.org"), 0);
  EXPECT_TRUE(fs::is_directory(MailBoxDir("example.com", "alice") / "new"));

  // A message is delivered first so the domain being deleted is not empty. DeleteDomain's result
  // is expected above 1000 on success and at most 1000 when the domain is already gone, and the
  // domain's directory goes with it.
  ASSERT_EQ(Deliver("alice@example.com", "old mail\r\n"), 0);
  EXPECT_GT(DeleteDomain("EXAMPLE.com"), 1000);
  EXPECT_LE(DeleteDomain("example.com"), 1000) << "deleted twice";
  EXPECT_EQ(DomainCount(), 1);
  EXPECT_NE(TestRCPT("alice@example.com"), 0);
  EXPECT_FALSE(fs::exists(root_ / "domains" / "example.com"));

  // A domain of the same name starts empty.
  const int32_t again = AddDomain("example.com");
  EXPECT_EQ(GetMailBoxCount(again), 0);
  AddMailBox("alice@example.com", "pw");
  // The mailbox is made again through the fixture and opened with its password, so a count of 0
  // shows the earlier message did not come back with the name.
  Handle session = Login("alice@example.com", "pw");
  ASSERT_TRUE(session.Valid());
  EXPECT_EQ(GetMessageCount(session.Get()), 0);
}

// Deletion takes the address in any case, drops the mailbox from lookups and removes its
// directory. A second delete reports kNoMailBox, and nothing is expected under the store's trash
// directory afterwards.
TEST_F(StoreTest, MailBoxesAreDeletedWithTheirMessages) {
  AddDomain("example.com");
  AddMailBox("alice@example.com", "pw");
  ASSERT_EQ(Deliver("alice@example.com", "hello\r\n"), 0);
  EXPECT_EQ(mailbox::admin::DeleteMailBox("Alice@example.com"), mailbox::admin::Result::kOk);
  EXPECT_NE(TestRCPT("alice@example.com"), 0);
  EXPECT_FALSE(fs::exists(MailBoxDir("example.com", "alice")));
  EXPECT_EQ(mailbox::admin::DeleteMailBox("alice@example.com"), mailbox::admin::Result::kNoMailBox);
  EXPECT_TRUE(FilesIn(root_ / "trash").empty());
}

TEST_F(StoreTest, DomainSettingsAreStoredOneFieldAtATime) {
  AddDomain("a.org");
  const int32_t domain = AddDomain("b.org");
  char relay[] = "mx.relay.example";
  // Size is set to the struct's size and Mask names the fields to write, here RelayTo only.
  // RelayToSize counts the terminating zero: 17 bytes for this 16-character name.
  DomainInfo set{};
  set.Size = sizeof(DomainInfo);
  set.Mask = kDomainFieldRelayTo;
  set.DomainIndex = domain;
  set.RelayTo = relay;
  set.RelayToSize = sizeof relay;
  ASSERT_EQ(SetDomainInfo(&set), 0);

  char webMaster[511] = {};
  char relayTo[511] = {};
  // copyTo is filled with '#' and offered with a capacity of 5 although it holds 8, so any byte
  // written past the capacity would show at copyTo[5].
  char copyTo[8];
  std::memset(copyTo, '#', sizeof copyTo);
  DomainInfo get{};
  get.Size = sizeof(DomainInfo);
  get.Mask = kDomainFieldAll;
  get.DomainIndex = domain;
  get.WebMaster = webMaster;
  get.WebMasterSize = sizeof webMaster;
  get.RelayTo = relayTo;
  get.RelayToSize = sizeof relayTo;
  get.CopyTo = copyTo;
  get.CopyToSize = 5;
  ASSERT_EQ(GetDomainInfo(&get), 0);
  EXPECT_STREQ(relayTo, "mx.relay.example");
  EXPECT_STREQ(webMaster, "");
  EXPECT_EQ(get.IsDefault, 0) << "a.org, the first domain, is the default";

  char longCopy[] = "archive@example.org";
  set.Mask = kDomainFieldCopyTo;
  set.CopyTo = longCopy;
  set.CopyToSize = sizeof longCopy;
  ASSERT_EQ(SetDomainInfo(&set), 0);
  // get still has Mask kDomainFieldAll, so this read also returns RelayTo, which shows the
  // CopyTo-only write left that field alone.
  ASSERT_EQ(GetDomainInfo(&get), 0);
  EXPECT_STREQ(copyTo, "arch") << "cut to the buffer's capacity";
  EXPECT_EQ(copyTo[5], '#') << "nothing written past the capacity";
  EXPECT_STREQ(relayTo, "mx.relay.example") << "setting one field keeps the others";

  // Making b.org the default is expected to clear the flag on a.org. This is checked by reusing
  // get with only the default field and a.org's index.
  set.Mask = kDomainFieldDefault;
  set.IsDefault = 1;
  ASSERT_EQ(SetDomainInfo(&set), 0);
  get.Mask = kDomainFieldDefault;
  ASSERT_EQ(GetDomainInfo(&get), 0);
  EXPECT_EQ(get.IsDefault, 1);
  get.DomainIndex = DomainNameToIndex("a.org");
  ASSERT_EQ(GetDomainInfo(&get), 0);
  EXPECT_EQ(get.IsDefault, 0) << "one default domain at most";
}

TEST_F(StoreTest, MailBoxInfoIsReadAndChanged) {
  const int32_t domain = AddDomain("example.com");
  AddMailBox("alice@example.com", "secret", 5000, "info");
  const int32_t index = MailBoxNameToIndex(domain, "alice");
  char name[511] = {};
  char password[511] = {};
  char aliases[511] = {};
  MailBoxInfo info{};
  info.Size = sizeof(MailBoxInfo);
  info.Name = name;
  info.NameSize = sizeof name;
  info.Password = password;
  info.PasswordSize = sizeof password;
  info.Aliases = aliases;
  info.AliasesSize = sizeof aliases;
  ASSERT_EQ(GetMailBoxInfo(domain, index, &info, 8), 0);
  EXPECT_STREQ(name, "alice");
  EXPECT_STREQ(password, "secret");
  EXPECT_STREQ(aliases, "info");
  EXPECT_EQ(info.Quota, 5000);
  EXPECT_EQ(info.LastFromTime, 0.0);

  // info still points at the name, password and aliases buffers and still holds quota 5000.
  // Writing new text into two of them and passing the whole struct back changes the password and
  // replaces the alias list with two aliases, "sales" and "help".
  std::strcpy(password, "changed");
  std::strcpy(aliases, "sales, help");
  ASSERT_EQ(SetMailBoxInfo(domain, index, &info, 8), 0);
  EXPECT_NE(TestRCPT("info@example.com"), 0) << "the old alias is gone";
  EXPECT_EQ(TestRCPT("help@example.com"), 0);
  EXPECT_FALSE(Login("alice@example.com", "secret").Valid());
  EXPECT_TRUE(Login("alice@example.com", "changed").Valid());
  // Index 5 is past the only mailbox in the domain, so the read fails with -1.
  EXPECT_EQ(GetMailBoxInfo(domain, 5, &info, 8), -1);
}

TEST_F(StoreTest, AliasesAndBareNamesReachTheirMailBox) {
  AddDomain("example.com");
  AddDomain("other.org");
  AddMailBox("alice@example.com", "pw", 0, "Info, sales\r\nhelp@example.com\tx@other.org");
  AddMailBox("bob@other.org", "pw2");
  for (const char* address :
       {"info@example.com", "SALES@example.com", "help@example.com", "<alice@example.com>"}) {
    // TestRCPT returns 0 for a local recipient, and the address wrapped in angle brackets is
    // accepted too.
    EXPECT_EQ(TestRCPT(address), 0) << address;
  }
  EXPECT_NE(TestRCPT("x@other.org"), 0) << "an alias adds names in its own domain only";
  EXPECT_NE(TestRCPT("x@example.com"), 0);

  ASSERT_EQ(Deliver("Info@Example.com", "via alias\r\n"), 0);
  Handle session = Login("alice", "pw");  // example.com is the default domain
  ASSERT_TRUE(session.Valid()) << GetLastMailError();
  EXPECT_EQ(GetMessageCount(session.Get()), 1);
  EXPECT_EQ(Body(session.Get(), 1), "via alias\r\n");
  EXPECT_FALSE(Login("bob", "pw2").Valid()) << "bob is not in the default domain";
  // A bare-name login that finds no mailbox in the default domain sets the last error to
  // kMailErrorNoMailBox, the same as an unknown address.
  EXPECT_EQ(GetLastMailError(), kMailErrorNoMailBox);

  EXPECT_EQ(mailbox::admin::AddMailBox("info@example.com", "pw", 0, ""),
            mailbox::admin::Result::kExists)
      << "a name already taken as an alias";
}

// Additions, removals and changes are applied to the loaded catalog in
// place; after each the lookups must answer as a catalog loaded afresh
// would: mailbox order, and which mailbox an alias claimed twice reaches.
TEST_F(StoreTest, CatalogChangedInPlaceAnswersAsAFreshlyLoadedOne) {
  const int32_t domain = AddDomain("example.com");
  const char* probes[] = {"shared", "one", "two", "three", "m0", "m1", "zz", "a"};
  auto snapshot = [&] {
    std::string text;
    std::vector<std::string> names;
    for (int32_t i = 0; i < GetMailBoxCount(domain); ++i) {
      char name[512] = {};
      MailBoxInfo info{};
      info.Size = sizeof info;
      info.Name = name;
      info.NameSize = sizeof name;
      if (GetMailBoxInfo(domain, i, &info, 8) == 0) names.push_back(name);
      text += std::to_string(i) + "=" + name + " ";
    }
    for (const char* probe : probes) {
      std::string owner = "-";
      for (const std::string& name : names)
        if (Login(std::string(probe) + "@example.com", "pw-" + name, kLocalHost).Valid()) owner = name;
      text += std::string(probe) + ">" + owner + " ";
    }
    return text;
  };
  auto add = [&](const std::string& name, const std::string& aliases) {
    AddMailBox(name + "@example.com", "pw-" + name, 0, aliases);
  };
  auto setAliases = [](const std::string& name, const std::string& aliases) {
    return mailbox::admin::SetAliases(name + "@example.com", aliases);
  };
  auto remove = [](const std::string& name) { return mailbox::admin::DeleteMailBox(name + "@example.com"); };
  using mailbox::admin::Result;
  struct Step {
    const char* what;
    std::function<void()> run;
  } steps[] = {
      {"add m1 with two aliases", [&] { add("m1", "shared, one"); }},
      {"add m0 before it, claiming one of them", [&] { add("m0", "shared"); }},
      {"add zz after both", [&] { add("zz", "one two"); }},
      {"add a first, without aliases", [&] { add("a", ""); }},
      {"remove a mailbox without aliases", [&] { EXPECT_EQ(remove("a"), Result::kOk); }},
      {"remove the first claimant", [&] { EXPECT_EQ(remove("m0"), Result::kOk); }},
      {"change aliases", [&] { EXPECT_EQ(setAliases("zz", "shared, three"), Result::kOk); }},
      {"change a password", [&] { EXPECT_EQ(mailbox::admin::SetPassword("zz@example.com", "pw-zz"), Result::kOk); }},
      {"remove the other claimant", [&] { EXPECT_EQ(remove("m1"), Result::kOk); }},
  };
  // After each step the snapshot is taken from the catalog changed in place. ResetStore is then
  // expected to succeed, and the second snapshot comes from the catalog loaded afresh. The steps
  // build on one another, so the stored mailboxes must outlive the reset, and a mismatch names the
  // step by its description.
  for (const Step& step : steps) {
    step.run();
    const std::string inPlace = snapshot();
    ASSERT_EQ(mailbox::admin::ResetStore(), Result::kOk);
    EXPECT_EQ(inPlace, snapshot()) << step.what;
  }
  // After the last step zz still holds "three" as an alias, so a mailbox of that name is refused.
  EXPECT_EQ(mailbox::admin::AddMailBox("three@example.com", "pw", 0, ""), Result::kExists) << "an alias of zz";
}

TEST_F(StoreTest, RelayIsAllowedFromLocalHostAndAfterAPasswordLogin) {
  const int32_t domain = AddDomain("example.com");
  AddMailBox("alice@example.com", "pw");
  AddMailBox("bob@example.com", "pw");
  // The address length is always 4, and a non-zero IsAuthIP result means relay is allowed.
  const auto allowed = [](const char* sender, const Ip& ip) {
    return IsAuthIP(sender, ip.data(), 4) != 0;
  };
  EXPECT_TRUE(allowed("anyone@remote.org", kLocalHost));
  EXPECT_FALSE(allowed("anyone@remote.org", kOutside)) << "127.0.0.2 is an outside client";
  EXPECT_FALSE(allowed("alice@example.com", kOutside));

  const time_t before = ::time(nullptr);
  Login("alice@example.com", "pw");
  // A successful login lets that mailbox send from the recorded address, in any case and with
  // angle brackets. It also lets senders outside the local domains relay from there, and the empty
  // sender is allowed. Other local mailboxes, unknown local names and other client addresses stay
  // refused.
  EXPECT_TRUE(allowed("alice@example.com", kOutside));
  EXPECT_TRUE(allowed("<ALICE@example.com>", kOutside));
  EXPECT_FALSE(allowed("bob@example.com", kOutside)) << "a local sender needs their own login";
  EXPECT_FALSE(allowed("nobody@example.com", kOutside));
  EXPECT_TRUE(allowed("someone@remote.org", kOutside));
  EXPECT_TRUE(allowed("", kOutside)) << "bounces";
  EXPECT_FALSE(allowed("someone@remote.org", kOtherOutside));
  // An address length of 16 is refused even from the logged-in address, so only 4-byte addresses
  // are accepted.
  EXPECT_EQ(IsAuthIP("someone@remote.org", kOutside.data(), 16), 0);
  EXPECT_FALSE(Login("bob@example.com", "wrong", kOtherOutside).Valid());
  EXPECT_FALSE(allowed("someone@remote.org", kOtherOutside)) << "a failed login grants nothing";

  MailBoxInfo info{};
  info.Size = sizeof(MailBoxInfo);
  ASSERT_EQ(GetMailBoxInfo(domain, MailBoxNameToIndex(domain, "alice"), &info, 8), 0);
  // LastFrom holds the client's four address bytes, copied into an Ip for the comparison.
  EXPECT_EQ(Ip(std::to_array(info.LastFrom)), kOutside);
  struct tm local {};
  ::localtime_r(&before, &local);
  // LastFromTime counts days. The Unix time is shifted by the local zone's offset, divided by
  // 86400 and moved by 25569, so a login at Unix time 86400 in a zone at UTC gives 25570.0. The
  // tolerance of 5 seconds is written in days.
  const double beforeDays = static_cast<double>(before + local.tm_gmtoff) / 86400.0 + 25569.0;
  EXPECT_NEAR(info.LastFromTime, beforeDays, 5.0 / 86400.0);

  // Another process ages the login past 30 minutes; the store notices
  // within a second.
  sqlite3* db = nullptr;
  // The store's database file is opened directly, and alice's last_from_time is written in Unix
  // seconds, 31 minutes before the login, although GetMailBoxInfo reports it in days.
  ASSERT_EQ(sqlite3_open((root_ / "store.db").c_str(), &db), SQLITE_OK);
  const std::string aged =
      "UPDATE mailboxes SET last_from_time = " + std::to_string(before - 31 * 60) +
      " WHERE name = 'alice'";
  EXPECT_EQ(sqlite3_exec(db, aged.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // The wait is just over the second the store may take to notice the change.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Once the login is too old, both the mailbox's own sender and outside senders lose relay from
  // that address.
  EXPECT_FALSE(allowed("alice@example.com", kOutside));
  EXPECT_FALSE(allowed("someone@remote.org", kOutside));
}

// Only bit 0x10 of the capability word is checked; the other bits may take any value.
TEST_F(StoreTest, CapabilitiesIncludeMailToAll) { EXPECT_NE(GetCaps() & 0x10u, 0u); }

}  // namespace
}  // namespace mailbox_test
