/*
 * Wraps the mailbox store's C calls. Each call gets a struct whose Size, Mask and text buffers are
 * set here, and a failing result is turned into an error number through MailErrorOf. Texts pass
 * through fixed buffers of kMaxRecordText plus one byte: they are read back with TextOf and
 * written through RecordText, so longer values are cut. Logins are checked by reading the mailbox
 * record and comparing passwords here, so the mailbox is never opened for the check.
 */
#include "core/MailStore.h"

#include <algorithm>
#include <cstring>

#include "core/AddressList.h"
#include "core/TextUtil.h"
#include "mailbox/MailBoxUsage.h"

namespace core {
namespace {

// A record's text buffers: the store's texts and their terminator.
constexpr int32_t kTextCapacity = static_cast<int32_t>(kMaxRecordText) + 1;
// The record kind the program reads and writes.
constexpr int32_t kMailBoxInfoKind = 8;
// CreateMailBox's handles are above 1000.
constexpr int32_t kFirstCreatedHandle = 1001;
// What DeleteDomain returns when the domain is gone.
constexpr int32_t kDeleteDomainDone = 1001;

using TextBuffer = std::array<char, kTextCapacity>;

// strnlen stops at the buffer's end, so a buffer filled without a terminator still gives at most
// kTextCapacity characters.
std::string TextOf(const TextBuffer& buffer) {
  return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

// A value cut to what a record holds, in a zeroed buffer.
TextBuffer RecordText(std::string_view value) {
  // The buffer starts zeroed and at most kMaxRecordText characters are copied into it, so its last
  // byte always stays a terminator.
  TextBuffer buffer{};
  value.substr(0, kMaxRecordText).copy(buffer.data(), kMaxRecordText);
  return buffer;
}

DomainSettings ReadDomainFields(int32_t domainIndex, int32_t mask) {
  TextBuffer webMaster{}, relayTo{}, copyTo{};
  DomainInfo info{};
  info.Size = sizeof(DomainInfo);
  info.Mask = mask;
  info.DomainIndex = domainIndex;
  info.WebMaster = webMaster.data();
  info.WebMasterSize = kTextCapacity;
  info.RelayTo = relayTo.data();
  info.RelayToSize = kTextCapacity;
  info.CopyTo = copyTo.data();
  info.CopyToSize = kTextCapacity;
  // All three buffers are supplied whatever the mask. A negative index skips the store and, like a
  // failed read, gives empty texts with isDefault false.
  if (domainIndex < 0 || GetDomainInfo(&info) != 0) return {};
  return {TextOf(webMaster), TextOf(relayTo), TextOf(copyTo), info.IsDefault != 0};
}

// A mailbox record's fields with the buffers its texts are read into.
struct MailBoxInfoBuffers {
  TextBuffer name{}, password{}, aliases{};
  MailBoxInfo info{};

  MailBoxInfoBuffers() {
    info.Size = sizeof(MailBoxInfo);
    info.Name = name.data();
    info.NameSize = kTextCapacity;
    info.Password = password.data();
    info.PasswordSize = kTextCapacity;
    info.Aliases = aliases.data();
    info.AliasesSize = kTextCapacity;
  }
  // Copying is deleted because info points into this object's own buffers; a copy's info would
  // still point at the source's buffers.
  MailBoxInfoBuffers(const MailBoxInfoBuffers&) = delete;
  MailBoxInfoBuffers& operator=(const MailBoxInfoBuffers&) = delete;
};

// The loop reads every byte of the given text and ORs the differences, so its time depends on the
// given length, not on where the first mismatch lies. Stored "abc" against given "abd" leaves
// 'c'^'d', which is nonzero. Against "ab", the length mismatch alone sets 1.
bool SameSecret(std::string_view stored, std::string_view given) {
  unsigned char difference = stored.size() == given.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ (i < stored.size() ? stored[i] : 0));
  return difference == 0;
}

// The alias list's addresses in the mailbox's own domain: names separated
// by commas, blanks or line ends; "name@domain" only for that domain.
void AddAliasAddresses(std::string_view aliases, const std::string& domain, std::vector<std::string>& out) {
  size_t start = 0;
  while (start < aliases.size()) {
    size_t end = aliases.find_first_of(", \r\n\t", start);
    if (end == std::string_view::npos) end = aliases.size();
    std::string name = LowerCase(aliases.substr(start, end - start));
    start = end + 1;
    if (name.empty()) continue;
    size_t at = name.find('@');
    if (at == std::string::npos)
      out.push_back(name + "@" + domain);
    else if (name.substr(at + 1) == domain)
      out.push_back(name);
  }
}

}  // namespace

MailBoxLogin CheckMailBoxLogin(const std::string& name, const std::string& password) {
  MailBoxLogin login;
  login.error = kMailErrorNoMailBox;
  size_t at = name.rfind('@');
  std::string domain = LowerCase(at == std::string::npos ? DefaultDomainName() : name.substr(at + 1));
  std::string user = LowerCase(at == std::string::npos ? name : name.substr(0, at));
  // An empty domain, meaning a bare name with no default domain, is never looked up. It ends as
  // kMailErrorNoMailBox, the same as an unknown domain, an unknown mailbox or an unreadable
  // record.
  int32_t domainIndex = domain.empty() ? -1 : DomainNameToIndex(domain.c_str());
  int32_t mailboxIndex = domainIndex < 0 ? -1 : MailBoxNameToIndex(domainIndex, user.c_str());
  if (mailboxIndex < 0) return login;
  std::optional<MailBoxRecord> record = ReadMailBoxRecord(domainIndex, mailboxIndex);
  if (!record) return login;
  // A mailbox without a password (just created) takes no logins.
  if (record->password.empty() || !SameSecret(record->password, password)) {
    login.error = kMailErrorBadPassword;
    return login;
  }
  login.error = 0;
  // Built from the lower-cased parts, so the client's spelling is not kept. The mailbox's own
  // address is always the first entry of senders.
  login.address = user + "@" + domain;
  login.senders.push_back(login.address);
  AddAliasAddresses(record->aliases, domain, login.senders);
  return login;
}

int32_t MailErrorOf(int32_t result) {
  // A result of 4 is error 4. A result of -1 or 205 reads GetLastMailError instead. A result of 0,
  // or a last error of 0, gives kMailErrorUndefined.
  int32_t error = result == -1 || result < -100 || result > 100 ? GetLastMailError() : result;
  return error != 0 ? error : kMailErrorUndefined;
}

OpenedMailBox OpenMailBoxFor(const std::string& address, const char* password, const uint8_t* ip,
                             int32_t ipLength) {
  OpenedMailBox opened;
  int32_t result = OpenMailBox(address.c_str(), password, ip, ipLength);
  // Only a result above 100 is taken as a handle, the same test as MailBoxHandle::Valid. The guard
  // then owns the handle and closes it when the OpenedMailBox is destroyed.
  if (result > 100) {
    opened.handle.Reset(result);
    return opened;
  }
  opened.error = MailErrorOf(result);
  return opened;
}

bool IsTemporaryMailError(int32_t error) {
  // Any number other than these four, kMailErrorUndefined included, counts as temporary.
  return error != kMailErrorNoMailBox && error != kMailErrorFull && error != kMailErrorBadPassword &&
         error != kMailErrorNoMessage;
}

bool IsHostedDomain(const std::string& domain) { return DomainNameToIndex(domain.c_str()) >= 0; }

bool ExemptFromPeerLimits(const std::array<uint8_t, 4>& peer) {
  // IsAuthIP is asked with an empty name and the four address bytes, and any nonzero answer
  // exempts the peer.
  return WhiteList.Contains(peer) || IsAuthIP("", peer.data(), static_cast<int32_t>(peer.size())) != 0;
}

std::string DomainNameOf(int32_t domainIndex) {
  int32_t length = 0;
  // The first call only asks for the length. The name is then read into length + 1 bytes and cut
  // at its first NUL, so the text is the same whether or not the length counts a terminator.
  if (GetDomainName(domainIndex, nullptr, &length) < 0 || length <= 0) return {};
  std::string name(static_cast<size_t>(length) + 1, '\0');
  if (GetDomainName(domainIndex, name.data(), &length) < 0) return {};
  name.resize(strnlen(name.c_str(), name.size()));
  return name;
}

std::string DefaultDomainName() {
  int32_t count = DomainCount();
  // Scans the domains on every call and returns the first one flagged default. AccountKey runs
  // this for every login name given without a domain.
  for (int32_t i = 0; i < count; ++i) {
    DomainInfo info{};
    info.Size = sizeof(DomainInfo);
    info.Mask = kDomainFieldDefault;
    info.DomainIndex = i;
    if (GetDomainInfo(&info) == 0 && info.IsDefault) return DomainNameOf(i);
  }
  return {};
}

std::vector<std::string> MailBoxAddressesOf(int32_t domainIndex) {
  std::vector<std::string> addresses;
  std::string domain = DomainNameOf(domainIndex);
  if (domain.empty()) return addresses;
  int32_t count = GetMailBoxCount(domainIndex);
  for (int32_t i = 0; i < count; ++i) {
    std::optional<MailBoxRecord> record = ReadMailBoxRecord(domainIndex, i);
    // Unreadable records and empty names are skipped, so the list can be shorter than
    // GetMailBoxCount. Names keep the spelling the store has.
    if (record && !record->name.empty()) addresses.push_back(record->name + "@" + domain);
  }
  return addresses;
}

std::string GetDomainRelayTo(int32_t domainIndex) {
  return ReadDomainFields(domainIndex, kDomainFieldRelayTo).relayTo;
}
std::string GetDomainCopyTo(int32_t domainIndex) { return ReadDomainFields(domainIndex, kDomainFieldCopyTo).copyTo; }

DomainSettings ReadDomainSettings(int32_t domainIndex) { return ReadDomainFields(domainIndex, kDomainFieldAll); }

int32_t SetDomainText(int32_t domainIndex, DomainText field, std::string_view value) {
  TextBuffer text = RecordText(value);
  DomainInfo info{};
  info.Size = sizeof(DomainInfo);
  // The mask is the field's own flag and only that field's buffer is attached, so the store is
  // asked to write that one text.
  info.Mask = static_cast<int32_t>(field);
  info.DomainIndex = domainIndex;
  switch (field) {
    case DomainText::kWebMaster: info.WebMaster = text.data(), info.WebMasterSize = kTextCapacity; break;
    case DomainText::kRelayTo: info.RelayTo = text.data(), info.RelayToSize = kTextCapacity; break;
    case DomainText::kCopyTo: info.CopyTo = text.data(), info.CopyToSize = kTextCapacity; break;
  }
  int32_t result = SetDomainInfo(&info);
  return result == 0 ? 0 : MailErrorOf(result);
}

int32_t SetDefaultDomain(int32_t domainIndex) {
  DomainInfo info{};
  info.Size = sizeof(DomainInfo);
  info.Mask = kDomainFieldDefault;
  info.DomainIndex = domainIndex;
  info.IsDefault = 1;
  int32_t result = SetDomainInfo(&info);
  return result == 0 ? 0 : MailErrorOf(result);
}

int32_t CreateHostedDomain(const std::string& name) {
  int32_t result = CreateDomain(name.c_str());
  return result == 0 ? 0 : MailErrorOf(result);
}

int32_t DeleteHostedDomain(const std::string& name) {
  int32_t result = DeleteDomain(name.c_str());
  // Here success is any result of kDeleteDomainDone or more, not 0 as for the other calls.
  return result >= kDeleteDomainDone ? 0 : MailErrorOf(result);
}

int32_t CreateMailBoxIn(int32_t domainIndex, const std::string& name) {
  int32_t result = CreateMailBox(domainIndex, name.c_str());
  // A result from kFirstCreatedHandle up is an open handle. The guard below closes it when the
  // function returns, so the new mailbox is left closed.
  if (result < kFirstCreatedHandle) return MailErrorOf(result);
  MailBoxHandle created(result);
  return 0;
}

int32_t RemoveMailBoxIn(int32_t domainIndex, const std::string& name) {
  int32_t result = RemoveMailBox(domainIndex, name.c_str());
  return result == 0 ? 0 : MailErrorOf(result);
}

std::optional<MailBoxRecord> ReadMailBoxRecord(int32_t domainIndex, int32_t mailboxIndex) {
  MailBoxInfoBuffers record;
  if (GetMailBoxInfo(domainIndex, mailboxIndex, &record.info, kMailBoxInfoKind) != 0) return std::nullopt;
  MailBoxRecord read;
  read.name = TextOf(record.name);
  read.password = TextOf(record.password);
  read.aliases = TextOf(record.aliases);
  read.quota = record.info.Quota;
  std::copy(std::begin(record.info.LastFrom), std::end(record.info.LastFrom), read.lastFrom.begin());
  read.lastFromTime = record.info.LastFromTime;
  return read;
}

// The record is read first and written back with the given fields
// replaced: the store keeps a field that still holds what it reported.
int32_t ChangeMailBoxSettings(int32_t domainIndex, int32_t mailboxIndex, const MailBoxSettings& settings) {
  MailBoxInfoBuffers record;
  int32_t result = GetMailBoxInfo(domainIndex, mailboxIndex, &record.info, kMailBoxInfoKind);
  if (result != 0) return MailErrorOf(result);
  // Assigning a std::array copies into the same storage, so the text pointers set in the
  // constructor now point at the new values.
  if (settings.password) record.password = RecordText(*settings.password);
  if (settings.aliases) record.aliases = RecordText(*settings.aliases);
  if (settings.quota) record.info.Quota = *settings.quota;
  result = SetMailBoxInfo(domainIndex, mailboxIndex, &record.info, kMailBoxInfoKind);
  return result == 0 ? 0 : MailErrorOf(result);
}

std::vector<MailBoxUsage> ReadMailBoxUsage(int32_t domainIndex, int32_t first, int32_t n) {
  // A negative n sizes both arrays at zero. Only the first filled entries are read back, so a
  // filled count of zero or below gives an empty list.
  std::vector<int64_t> sizes(static_cast<size_t>(std::max(n, 0)));
  std::vector<int32_t> counts(sizes.size());
  const int32_t filled = GetMailBoxUsage(domainIndex, first, n, sizes.data(), counts.data());
  std::vector<MailBoxUsage> usage;
  for (int32_t i = 0; i < filled; ++i) usage.push_back({sizes[static_cast<size_t>(i)], counts[static_cast<size_t>(i)]});
  return usage;
}

}  // namespace core
