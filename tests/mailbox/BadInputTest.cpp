// Bad arguments get a failure result: no crash, and nothing written outside
// the store's directory.
#include <functional>

#include "tests/mailbox/StoreFixture.h"

namespace mailbox_test {
namespace {

struct BadCall {
  const char* name;
  std::function<bool()> failed;
};

TEST_F(StoreTest, BadArgumentsFailCleanly) {
  const int32_t domain = AddDomain("example.com");
  AddMailBox("alice@example.com", "pw");
  Handle session = Login("alice@example.com", "pw");
  ASSERT_TRUE(session.Valid());
  const int32_t h = session.Get();
  const std::string longLabel(64, 'a');
  const std::string longDomain = std::string(250, 'a') + ".com";
  const std::string longLocal(65, 'b');
  char buffer[64] = {};
  int32_t length = sizeof buffer;
  DomainInfo domainInfo{};
  domainInfo.Size = sizeof(DomainInfo);
  domainInfo.Mask = kDomainFieldAll;
  MailBoxInfo mailboxInfo{};
  mailboxInfo.Size = sizeof(MailBoxInfo);

  const BadCall calls[] = {
      {"CreateDomain null", [] { return CreateDomain(nullptr) != 0; }},
      {"CreateDomain empty", [] { return CreateDomain("") != 0; }},
      {"CreateDomain slash", [] { return CreateDomain("a/b.com") != 0; }},
      {"CreateDomain dot dot", [] { return CreateDomain("..") != 0; }},
      {"CreateDomain climbing", [] { return CreateDomain("../../etc") != 0; }},
      {"CreateDomain empty label", [] { return CreateDomain("a..b") != 0; }},
      {"CreateDomain leading dot", [] { return CreateDomain(".hidden") != 0; }},
      {"CreateDomain blank", [] { return CreateDomain("a b.com") != 0; }},
      {"CreateDomain label of 64", [&] { return CreateDomain((longLabel + ".com").c_str()) != 0; }},
      {"CreateDomain of 254", [&] { return CreateDomain(longDomain.c_str()) != 0; }},
      {"DeleteDomain null", [] { return DeleteDomain(nullptr) <= 1000; }},
      {"DeleteDomain climbing", [] { return DeleteDomain("../store") <= 1000; }},
      {"DeleteDomain unknown", [] { return DeleteDomain("nowhere.org") <= 1000; }},
      {"CreateMailBox null", [&] { return CreateMailBox(domain, nullptr) <= 1000; }},
      {"CreateMailBox empty", [&] { return CreateMailBox(domain, "") <= 1000; }},
      {"CreateMailBox slash", [&] { return CreateMailBox(domain, "a/b") <= 1000; }},
      {"CreateMailBox climbing", [&] { return CreateMailBox(domain, "../../x") <= 1000; }},
      {"CreateMailBox dot dot", [&] { return CreateMailBox(domain, "..") <= 1000; }},
      {"CreateMailBox of 65", [&] { return CreateMailBox(domain, longLocal.c_str()) <= 1000; }},
      {"CreateMailBox unknown domain", [] { return CreateMailBox(7, "x") <= 1000; }},
      {"CreateMailBox negative domain", [] { return CreateMailBox(-1, "x") <= 1000; }},
      {"CreateMailBox existing", [&] { return CreateMailBox(domain, "Alice") <= 1000; }},
      {"OpenMailBox null", [] { return OpenMailBox(nullptr, nullptr, nullptr, 0) == -1; }},
      {"OpenMailBox climbing",
       [] { return OpenMailBox("../alice@example.com", nullptr, nullptr, 0) == -1; }},
      {"OpenMailBox no local part",
       [] { return OpenMailBox("@example.com", nullptr, nullptr, 0) == -1; }},
      {"OpenMailBox no domain", [] { return OpenMailBox("alice@", "pw", nullptr, 0) == -1; }},
      {"OpenMailBox long",
       [&] {
         return OpenMailBox((longLocal + "@example.com").c_str(), nullptr, nullptr, 0) == -1;
       }},
      {"TestRCPT null", [] { return TestRCPT(nullptr) != 0; }},
      {"TestRCPT empty", [] { return TestRCPT("") != 0; }},
      {"TestRCPT long domain", [&] { return TestRCPT(("a@" + longDomain).c_str()) != 0; }},
      {"IsAuthIP null address", [] { return IsAuthIP("a@b.c", nullptr, 4) == 0; }},
      {"IsAuthIP null sender", [] { return IsAuthIP(nullptr, kOtherOutside.data(), 4) == 0; }},
      {"DomainNameToIndex null", [] { return DomainNameToIndex(nullptr) < 0; }},
      {"GetDomainName unknown", [&] { return GetDomainName(5, buffer, &length) == -1; }},
      {"GetDomainName null length", [] { return GetDomainName(0, nullptr, nullptr) == -1; }},
      {"GetDomainName short buffer",
       [&] {
         int32_t shortLength = 3;
         return GetDomainName(0, buffer, &shortLength) == -1 && shortLength == 11;
       }},
      {"GetDomainInfo null", [] { return GetDomainInfo(nullptr) == -1; }},
      {"GetDomainInfo wrong size",
       [] {
         DomainInfo info{};
         info.Size = 37;
         return GetDomainInfo(&info) == -1;
       }},
      {"GetDomainInfo null buffers", [&] { return GetDomainInfo(&domainInfo) == -1; }},
      {"GetDomainInfo unknown",
       [] {
         DomainInfo info{};
         info.Size = sizeof(DomainInfo);
         info.DomainIndex = 9;
         info.Mask = kDomainFieldDefault;
         return GetDomainInfo(&info) == -1;
       }},
      {"SetDomainInfo null", [] { return SetDomainInfo(nullptr) == -1; }},
      {"SetDomainInfo null buffer", [&] { return SetDomainInfo(&domainInfo) == -1; }},
      {"GetMailBoxCount unknown", [] { return GetMailBoxCount(3) < 0; }},
      {"MailBoxNameToIndex null", [&] { return MailBoxNameToIndex(domain, nullptr) < 0; }},
      {"GetMailBoxInfo null", [&] { return GetMailBoxInfo(domain, 0, nullptr, 8) == -1; }},
      {"GetMailBoxInfo unknown", [&] { return GetMailBoxInfo(domain, 4, &mailboxInfo, 8) == -1; }},
      {"SetMailBoxInfo negative quota",
       [&] {
         MailBoxInfo info = mailboxInfo;
         info.Quota = -5;
         return SetMailBoxInfo(domain, 0, &info, 8) == -1;
       }},
      {"SendMessage null data", [&] { return SendMessage(h, nullptr, 5, 0) == -1; }},
      {"SendMessage negative length", [&] { return SendMessage(h, "abc", -1, 0) == -1; }},
      {"SendMessage unknown handle", [] { return SendMessage(4242, "abc", 3, 0) == -1; }},
      {"SendMessageFromHandle bad fd", [&] { return SendMessageFromHandle(h, -1, "") == -1; }},
      {"SendMessageFromHandle closed fd", [&] { return SendMessageFromHandle(h, 999, "") == -1; }},
      {"SendMessageToAll unknown domain",
       [] { return SendMessageToAllFromHandle(-3, 0, "") != 0; }},
      {"GetMessageCount unknown handle", [] { return GetMessageCount(77) == -1; }},
      {"GetMailBoxSize unknown handle", [] { return GetMailBoxSize(77) == -1; }},
      {"GetMessageList unknown handle", [] { return GetMessageList(77) == -1; }},
      {"GetMessageScanListing null size",
       [&] { return GetMessageScanListing(h, 1, nullptr) == -1; }},
      {"GetMessageScanListing number 0",
       [&] {
         int32_t size = 0;
         return GetMessageScanListing(h, 0, &size) == -1;
       }},
      {"GetMessageID out of range", [&] { return GetMessageID(h, 1) == -1; }},
      {"GetMessageBody null length", [&] { return GetMessageBody(h, 1, buffer, nullptr) == -1; }},
      {"GetMessageBody negative number",
       [&] { return GetMessageBody(h, -1, buffer, &length) == -1; }},
      {"DeleteMessage unknown handle", [] { return DeleteMessage(12, 1) == -1; }},
      {"RSet unknown handle", [] { return RSet(12) == -1; }},
      {"CloseMailBox unknown handle",
       [] {
         CloseMailBox(31337);
         return true;
       }},
  };
  for (const BadCall& call : calls) EXPECT_TRUE(call.failed()) << call.name;

  EXPECT_EQ(FilesIn(base_), std::vector<std::string>{"store"}) << "nothing beside the store";
  EXPECT_EQ(FilesIn(root_ / "domains"), std::vector<std::string>{"example.com"});
  EXPECT_EQ(FilesIn(root_ / "domains" / "example.com"), std::vector<std::string>{"alice"});
  EXPECT_EQ(DomainCount(), 1);
  EXPECT_EQ(GetMailBoxCount(domain), 1);
}

}  // namespace
}  // namespace mailbox_test
