// The in-memory stand-in for the mailbox store. One lock guards everything;
// speed does not matter here.
#include "mailbox/MailBoxDouble.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "mailbox/MailBox.h"
#include "mailbox/MailBoxUsage.h"
#include "mailbox/MailBoxWire.h"
#include "mailbox/WireForm.h"

namespace mailbox_double {
namespace {

// Handle numbers start at this value and only grow until Reset, so a handle number is never given
// out twice within one state.
constexpr int32_t kFirstHandle = 1001;
constexpr uint32_t kLocalHost = 0x7f000001;
// A login from an address grants relaying from that address for 1800 seconds, measured against the
// current wall-clock time.
constexpr int64_t kLoginGrantSeconds = 30 * 60;

struct Message {
  int32_t id = 0;
  std::string plain;
};

// One mailbox. The name is stored lower-cased. A quota of 0 means no limit in Store. lastFrom
// holds the packed address of the last password login and lastFromTime holds its time in seconds.
struct Box {
  std::string name;
  std::string password;
  std::string aliases;
  int64_t quota = 0;
  std::vector<Message> messages;
  // Set while a password login holds the box. A second login fails until CloseMailBox clears it.
  bool locked = false;
  uint32_t lastFrom = 0;
  int64_t lastFromTime = 0;
};

struct Domain {
  std::string name;
  std::string webMaster;
  std::string relayTo;
  std::string copyTo;
  bool isDefault = false;
  std::vector<Box> boxes;  // by name
};

// An open session, bound to its mailbox by lower-cased domain and box names rather than pointers.
// If the domain or box is later removed or re-sorted, HandleTarget simply finds no box.
struct Handle {
  std::string domain;
  std::string box;
  bool login = false;
  bool listed = false;
  // A snapshot of the box's messages, and `deleted` is a parallel mark per entry. Message numbers
  // seen by callers are 1-based positions in this vector.
  std::vector<Message> listing;
  std::vector<bool> deleted;
};

// A programmed failure. A negative times value never runs out, because only positive counts are
// decremented, and 0 means it is used up.
struct Failure {
  std::string address;
  Operation operation;
  int32_t error;
  int times;
};

struct State {
  std::vector<Domain> domains;  // by name
  std::map<int32_t, Handle> handles;
  int32_t nextHandle = kFirstHandle;
  std::vector<Failure> failures;
  std::set<uint32_t> relayFrom;
  int32_t nextMessageId = 1;  // ids are never used twice, as in the store
};

// Guards gState for every exported call. Private helpers assume the caller already holds it.
std::mutex gMutex;
State gState;
// Per thread, and never cleared on success, so GetLastMailError reports the most recent failure on
// the calling thread.
thread_local int32_t tLastError = 0;

std::string Lower(std::string_view text) {
  std::string lowered(text);
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

uint32_t Pack(const uint8_t* ip) {
  // Packs four bytes high byte first, for example {10, 0, 0, 2} becomes 0x0A000002. The caller
  // must supply at least four bytes.
  return (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | ip[3];
}

template <typename Value>
Value Fail(int32_t error, Value result) {
  tLastError = error;
  return result;
}

Domain* FindDomain(std::string_view name) {
  const std::string lowered = Lower(name);
  for (Domain& domain : gState.domains) {
    if (domain.name == lowered) return &domain;
  }
  return nullptr;
}

Domain* DomainAt(int32_t index) {
  // Bounds-checked lookup by position. Positions shift whenever a domain is added or deleted
  // because the vector is kept sorted by name.
  if (index < 0 || static_cast<size_t>(index) >= gState.domains.size()) return nullptr;
  return &gState.domains[static_cast<size_t>(index)];
}

bool HasAlias(const Box& box, std::string_view local) {
  // Commas, tabs and line breaks all count as separators. For example "Info, Sales" lowers to
  // "info  sales", which yields "info", an empty token and "sales". The lookup is case-insensitive
  // only because the caller already lowered `local`.
  std::string aliases = Lower(box.aliases);
  std::replace_if(
      aliases.begin(), aliases.end(),
      [](char c) { return c == ',' || c == '\t' || c == '\r' || c == '\n'; }, ' ');
  size_t pos = 0;
  while (pos < aliases.size()) {
    // When no space remains, find returns npos and min clamps end to the string length, so the
    // last token is still compared.
    const size_t end = std::min(aliases.find(' ', pos), aliases.size());
    if (std::string_view(aliases).substr(pos, end - pos) == local) return true;
    pos = end + 1;
  }
  return false;
}

struct Found {
  Domain* domain = nullptr;
  Box* box = nullptr;
};

Found Resolve(std::string_view address) {
  if (address.size() >= 2 && address.front() == '<' && address.back() == '>') {
    address = address.substr(1, address.size() - 2);
  }
  const size_t at = address.rfind('@');
  Found found;
  // Without an '@' the default domain is used. If several are flagged, the last one in name order
  // wins, and the whole address becomes the local part because substr(0, npos) takes everything.
  if (at == std::string_view::npos) {
    for (Domain& domain : gState.domains) {
      if (domain.isDefault) found.domain = &domain;
    }
  } else {
    found.domain = FindDomain(address.substr(at + 1));
  }
  if (!found.domain) return found;
  const std::string local = Lower(address.substr(0, at));
  // An exact box name takes priority over any alias. The alias scan runs only while no box has
  // been found, so the first box in name order that lists the alias wins.
  for (Box& box : found.domain->boxes) {
    if (box.name == local) found.box = &box;
  }
  for (Box& box : found.domain->boxes) {
    if (!found.box && HasAlias(box, local)) found.box = &box;
  }
  return found;
}

// The programmed failure for this address (or the mailbox it names) and
// operation, used up by one.
std::optional<int32_t> TakeFailure(std::string_view address, const Found& target,
                                   Operation operation) {
  // Rules are scanned in the order they were programmed and the first live match is returned. It
  // matches either when both addresses resolve to the same box, such as an alias and the real
  // name, or when the addresses are equal ignoring case, which also covers addresses with no
  // mailbox.
  for (Failure& failure : gState.failures) {
    if (failure.operation != operation || failure.times == 0) continue;
    const bool sameBox = target.box && Resolve(failure.address).box == target.box;
    if (!sameBox && Lower(failure.address) != Lower(address)) continue;
    if (failure.times > 0) --failure.times;
    return failure.error;
  }
  return std::nullopt;
}

// False when a programmed failure kept a marked message.
bool RemoveMarked(Handle& open, const Found& target) {
  // Marked entries are erased from the box by id, while the handle's listing and marks are left
  // untouched. A programmed kRemove failure stops the loop, and messages erased before it stay
  // erased.
  const std::string address = target.box->name + "@" + target.domain->name;
  auto& messages = target.box->messages;
  for (size_t i = 0; i < open.listing.size(); ++i) {
    if (!open.deleted[i]) continue;
    if (TakeFailure(address, target, Operation::kRemove)) return false;
    messages.erase(std::remove_if(messages.begin(), messages.end(),
                                  [&](const Message& m) { return m.id == open.listing[i].id; }),
                   messages.end());
  }
  return true;
}

Handle* FindHandle(int32_t handle) {
  const auto found = gState.handles.find(handle);
  return found == gState.handles.end() ? nullptr : &found->second;
}

Found HandleTarget(const Handle& handle) {
  Found found;
  found.domain = FindDomain(handle.domain);
  if (!found.domain) return found;
  for (Box& box : found.domain->boxes) {
    if (box.name == handle.box) found.box = &box;
  }
  return found;
}

int64_t StoredSize(const Box& box) {
  int64_t total = 0;
  // Quota usage counts the stored plain text, not the wire form.
  for (const Message& message : box.messages) total += static_cast<int64_t>(message.plain.size());
  return total;
}

int32_t Store(const Found& target, std::string plain) {
  // A programmed kDeliver failure is checked before the quota, so it fires even for an empty
  // message. Worked example: with quota 100, 90 bytes stored and a 20-byte message, 110 > 100
  // gives kMailErrorFull. At exactly 100 bytes the message is accepted.
  if (!target.box) return Fail(kMailErrorNoMailBox, -1);
  const std::string address = target.box->name + "@" + target.domain->name;
  if (const auto error = TakeFailure(address, target, Operation::kDeliver)) {
    return Fail(*error, -1);
  }
  Box& box = *target.box;
  if (box.quota > 0 && StoredSize(box) + static_cast<int64_t>(plain.size()) > box.quota) {
    return Fail(kMailErrorFull, -1);
  }
  // A successful store takes the next global id, so ids stay in increasing order across all boxes.
  box.messages.push_back({gState.nextMessageId++, std::move(plain)});
  return 0;
}

std::optional<std::string> ReadSmtpFile(int fd, const char* header) {
  std::string smtp;
  char chunk[4096];
  off_t offset = 0;
  for (;;) {
    // pread reads from offset 0 whatever the descriptor's position is, and does not move that
    // position. Any read error discards what was read so far.
    const ssize_t got = ::pread(fd, chunk, sizeof chunk, offset);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    smtp.append(chunk, static_cast<size_t>(got));
    offset += got;
  }
  // The header is prepended verbatim before the converted SMTP text, and a null header adds
  // nothing.
  return std::string(header ? header : "") + mailbox::FromSmtpForm(smtp);
}

// A delivery handle lists its mailbox on first use.
void EnsureListed(Handle& open) {
  if (open.listed) return;
  const Found target = HandleTarget(open);
  // A delivery handle snapshots the box only once. Later deliveries become visible only through
  // GetMessageList, and a box that no longer exists yields an empty listing.
  if (target.box) open.listing = target.box->messages;
  open.deleted.assign(open.listing.size(), false);
  open.listed = true;
}

Handle* ListedHandle(int32_t number, int32_t handle, size_t& index) {
  Handle* open = FindHandle(handle);
  if (!open) return Fail(kMailErrorUndefined, nullptr);
  EnsureListed(*open);
  // Message numbers run from 1 to the listing size. A number already marked for deletion is
  // reported as kMailErrorNoMessage, just like one out of range.
  if (number < 1 || static_cast<size_t>(number) > open->listing.size() ||
      open->deleted[static_cast<size_t>(number - 1)]) {
    return Fail(kMailErrorNoMessage, nullptr);
  }
  index = static_cast<size_t>(number - 1);
  return open;
}

void CopyText(const std::string& text, char* buffer, int32_t capacity) {
  if (!buffer || capacity <= 0) return;
  // Truncates to leave room for the terminator. With capacity 5, "example" becomes "exam" followed
  // by NUL. A null buffer or a capacity of 0 or less writes nothing.
  const size_t length = std::min(text.size(), static_cast<size_t>(capacity) - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

}  // namespace

void Reset() {
  std::lock_guard lock(gMutex);
  // Replaces domains, handles, failures, the relay list and both counters in one assignment.
  // tLastError is thread-local and keeps its value.
  gState = State();
}

void AddDomain(std::string_view name, bool isDefault) {
  std::lock_guard lock(gMutex);
  Domain domain;
  domain.name = Lower(name);
  domain.isDefault = isDefault;
  // AddDomain does not check for duplicate names; only CreateDomain does. The re-sort keeps
  // FindDomain results and DomainAt positions consistent with name order.
  gState.domains.push_back(std::move(domain));
  std::sort(gState.domains.begin(), gState.domains.end(),
            [](const Domain& a, const Domain& b) { return a.name < b.name; });
}

void AddMailBox(std::string_view address, std::string_view password, int64_t quota,
                std::string_view aliases) {
  std::lock_guard lock(gMutex);
  const size_t at = address.rfind('@');
  // Without an '@' this looks up a domain with an empty name, which normally does not exist, so
  // the box is silently dropped.
  Domain* domain = FindDomain(at == std::string_view::npos ? "" : address.substr(at + 1));
  if (!domain) return;
  Box box;
  box.name = Lower(address.substr(0, at));
  box.password = password;
  box.quota = quota;
  box.aliases = aliases;
  domain->boxes.push_back(std::move(box));
  std::sort(domain->boxes.begin(), domain->boxes.end(),
            [](const Box& a, const Box& b) { return a.name < b.name; });
}

void PutMessage(std::string_view address, std::string_view plain) {
  std::lock_guard lock(gMutex);
  const Found target = Resolve(address);
  // Test seeding: it skips programmed failures and the quota, but still takes a fresh message id.
  if (target.box) target.box->messages.push_back({gState.nextMessageId++, std::string(plain)});
}

std::vector<std::string> Messages(std::string_view address) {
  std::lock_guard lock(gMutex);
  std::vector<std::string> messages;
  const Found target = Resolve(address);
  if (target.box) {
    for (const Message& message : target.box->messages) messages.push_back(message.plain);
  }
  return messages;
}

void FailOn(std::string_view address, Operation operation, int32_t error, int times) {
  std::lock_guard lock(gMutex);
  // Each call adds a rule and never replaces one, so an earlier matching rule for the same address
  // and operation is used first.
  gState.failures.push_back({std::string(address), operation, error, times});
}

void ClearFailures() {
  std::lock_guard lock(gMutex);
  gState.failures.clear();
}

void AllowRelayFrom(std::array<uint8_t, 4> ip) {
  std::lock_guard lock(gMutex);
  gState.relayFrom.insert(Pack(ip.data()));
}

int OpenHandleCount() {
  std::lock_guard lock(gMutex);
  return static_cast<int>(gState.handles.size());
}

bool IsLocked(std::string_view address) {
  std::lock_guard lock(gMutex);
  const Found target = Resolve(address);
  return target.box && target.box->locked;
}

}  // namespace mailbox_double

using namespace mailbox_double;

extern "C" {

// Reports only the mail-to-all capability, which SendMessageToAllFromHandle serves.
uint32_t GetCaps(void) { return kMailCapsMailToAll; }

int32_t TestRCPT(const char* address) {
  if (!address) return 1;
  std::lock_guard lock(gMutex);
  // Returns 0 when the address resolves to a box or alias and 1 otherwise, a null address
  // included.
  return Resolve(address).box ? 0 : 1;
}

uint8_t IsAuthIP(const char* sender, const uint8_t* ip, int32_t ipLength) {
  if (!ip || ipLength != 4) return 0;
  const uint32_t peer = Pack(ip);
  // Checks run from cheapest to costliest. The peer named by kLocalHost and the AllowRelayFrom
  // list pass before any login grant is consulted.
  if (peer == kLocalHost) return 1;
  std::lock_guard lock(gMutex);
  if (gState.relayFrom.count(peer)) return 1;
  // As the real store: a login grants relaying for 30 minutes.
  const int64_t now = ::time(nullptr);
  const auto granted = [&](const Box& box) {
    // Worked example: a login at time T is still granted at T+1800, because the comparison is <=,
    // and no longer at T+1801.
    return box.lastFrom == peer && now - box.lastFromTime <= kLoginGrantSeconds;
  };
  const Found found = Resolve(sender ? sender : "");
  // When the sender's domain is known, only that sender's own box can grant relaying. An unknown
  // box in a known domain gives 0 without trying other boxes.
  if (found.domain) return found.box && granted(*found.box);
  for (const Domain& domain : gState.domains) {
    for (const Box& box : domain.boxes) {
      if (granted(box)) return 1;
    }
  }
  return 0;
}

int32_t DomainNameToIndex(const char* name) {
  if (!name) return -1;
  std::lock_guard lock(gMutex);
  const Domain* domain = FindDomain(name);
  // The position comes from pointer difference into the sorted vector, so it matches what DomainAt
  // expects until the next add or delete.
  return domain ? static_cast<int32_t>(domain - gState.domains.data()) : -1;
}

int32_t DomainCount(void) {
  std::lock_guard lock(gMutex);
  return static_cast<int32_t>(gState.domains.size());
}

int32_t GetDomainName(int32_t index, char* buffer, int32_t* length) {
  std::lock_guard lock(gMutex);
  const Domain* domain = DomainAt(index);
  if (!domain || !length) return Fail(kMailErrorUndefined, -1);
  const auto size = static_cast<int32_t>(domain->name.size());
  if (buffer) {
    // Two-call use: with a null buffer only the name length is returned. With a buffer, *length
    // must be at least the name length, and the name is copied with its terminator.
    if (*length < size) return Fail(kMailErrorUndefined, -1);
    std::memcpy(buffer, domain->name.c_str(), domain->name.size() + 1);
  }
  *length = size;
  return 0;
}

int32_t GetDomainInfo(DomainInfo* info) {
  // Size must equal this build's struct size before any other field is trusted.
  if (!info || info->Size != static_cast<int32_t>(sizeof(DomainInfo))) {
    return Fail(kMailErrorUndefined, -1);
  }
  std::lock_guard lock(gMutex);
  const Domain* domain = DomainAt(info->DomainIndex);
  if (!domain) return Fail(kMailErrorUndefined, -1);
  const int32_t mask = info->Mask;
  // Only the fields selected by Mask are written, and each text is truncated to its buffer size
  // including the terminator.
  if (mask & kDomainFieldWebMaster)
    CopyText(domain->webMaster, info->WebMaster, info->WebMasterSize);
  if (mask & kDomainFieldRelayTo) CopyText(domain->relayTo, info->RelayTo, info->RelayToSize);
  if (mask & kDomainFieldCopyTo) CopyText(domain->copyTo, info->CopyTo, info->CopyToSize);
  if (mask & kDomainFieldDefault) info->IsDefault = domain->isDefault;
  return 0;
}

int32_t SetDomainInfo(const DomainInfo* info) {
  if (!info || info->Size != static_cast<int32_t>(sizeof(DomainInfo))) {
    return Fail(kMailErrorUndefined, -1);
  }
  std::lock_guard lock(gMutex);
  Domain* domain = DomainAt(info->DomainIndex);
  if (!domain) return Fail(kMailErrorUndefined, -1);
  const int32_t mask = info->Mask;
  const auto text = [](const char* buffer, int32_t size) {
    // Reads at most `size` bytes and stops at the first NUL, so the buffer need not be terminated.
    // A null buffer or a size of 0 or less clears the field.
    return buffer && size > 0 ? std::string(buffer, ::strnlen(buffer, static_cast<size_t>(size)))
                              : std::string();
  };
  if (mask & kDomainFieldWebMaster) domain->webMaster = text(info->WebMaster, info->WebMasterSize);
  if (mask & kDomainFieldRelayTo) domain->relayTo = text(info->RelayTo, info->RelayToSize);
  if (mask & kDomainFieldCopyTo) domain->copyTo = text(info->CopyTo, info->CopyToSize);
  if (mask & kDomainFieldDefault) {
    // Setting the default flag first clears it on every domain, so at most one default remains.
    // Writing 0 leaves no default at all.
    for (Domain& other : gState.domains) other.isDefault = false;
    domain->isDefault = info->IsDefault != 0;
  }
  return 0;
}

int32_t CreateDomain(const char* name) {
  if (!name || !*name) return Fail(kMailErrorUndefined, -1);
  {
    std::lock_guard lock(gMutex);
    // The duplicate check ignores case because FindDomain lowers the name. The lock is released
    // before AddDomain because AddDomain takes it again itself.
    if (FindDomain(name)) return Fail(kMailErrorUndefined, -1);
  }
  AddDomain(name);
  return 0;
}

int32_t DeleteDomain(const char* name) {
  if (!name) return Fail(kMailErrorUndefined, -1);
  std::lock_guard lock(gMutex);
  const Domain* domain = FindDomain(name);
  if (!domain) return Fail(kMailErrorUndefined, -1);
  // Handles keep only names, so handles still open on this domain resolve to no box afterwards.
  gState.domains.erase(gState.domains.begin() + (domain - gState.domains.data()));
  return 1001;
}

int32_t GetMailBoxCount(int32_t index) {
  std::lock_guard lock(gMutex);
  const Domain* domain = DomainAt(index);
  // Fail's template parameter is int32_t here, matching the count branch of the conditional.
  return domain ? static_cast<int32_t>(domain->boxes.size()) : Fail(kMailErrorUndefined, -1);
}

int32_t MailBoxNameToIndex(int32_t index, const char* name) {
  if (!name) return -1;
  std::lock_guard lock(gMutex);
  const Domain* domain = DomainAt(index);
  if (!domain) return Fail(kMailErrorNoMailBox, -1);
  const std::string lowered = Lower(name);
  for (size_t i = 0; i < domain->boxes.size(); ++i) {
    if (domain->boxes[i].name == lowered) return static_cast<int32_t>(i);
  }
  return Fail(kMailErrorNoMailBox, -1);
}

int32_t GetMailBoxInfo(int32_t index, int32_t mailbox, MailBoxInfo* info, int32_t infoKind) {
  if (!info || info->Size != static_cast<int32_t>(sizeof(MailBoxInfo))) {
    return Fail(kMailErrorUndefined, -1);
  }
  std::lock_guard lock(gMutex);
  const Domain* domain = DomainAt(index);
  // mailbox is a position in the domain's name-sorted box list, as returned by MailBoxNameToIndex.
  if (!domain || mailbox < 0 || static_cast<size_t>(mailbox) >= domain->boxes.size()) {
    return Fail(kMailErrorNoMailBox, -1);
  }
  const Box& box = domain->boxes[static_cast<size_t>(mailbox)];
  CopyText(box.name, info->Name, info->NameSize);
  CopyText(box.password, info->Password, info->PasswordSize);
  CopyText(box.aliases, info->Aliases, info->AliasesSize);
  // Quotas above INT32_MAX are clipped to fit the 32-bit field.
  info->Quota = static_cast<int32_t>(std::min<int64_t>(box.quota, INT32_MAX));
  for (int i = 0; i < 4; ++i)
    info->LastFrom[i] = static_cast<uint8_t>(box.lastFrom >> (24 - 8 * i));
  info->LastFromTime =
      box.lastFromTime ? static_cast<double>(box.lastFromTime) / 86400.0 + 25569.0 : 0.0;
  return 0;
}

int32_t GetMailBoxUsage(int32_t index, int32_t first, int32_t n, int64_t* sizes, int32_t* counts) {
  if (!sizes || !counts || first < 0 || n < 0) return Fail(kMailErrorUndefined, -1);
  std::lock_guard lock(gMutex);
  const Domain* domain = DomainAt(index);
  if (!domain) return Fail(kMailErrorNoMailBox, -1);
  int32_t filled = 0;
  // Fills at most n entries starting at position first and returns how many were written. A first
  // value past the end returns 0.
  for (size_t i = static_cast<size_t>(first); i < domain->boxes.size() && filled < n; ++i, ++filled) {
    sizes[filled] = StoredSize(domain->boxes[i]);
    counts[filled] = static_cast<int32_t>(domain->boxes[i].messages.size());
  }
  return filled;
}

int32_t RemoveMailBox(int32_t index, const char* name) {
  if (!name) return Fail(kMailErrorUndefined, -1);
  std::lock_guard lock(gMutex);
  Domain* domain = DomainAt(index);
  if (!domain) return Fail(kMailErrorNoMailBox, -1);
  const std::string lowered = Lower(name);
  auto found = std::find_if(domain->boxes.begin(), domain->boxes.end(),
                            [&](const Box& box) { return box.name == lowered; });
  if (found == domain->boxes.end()) return Fail(kMailErrorNoMailBox, -1);
  // Erasing shifts the positions of later boxes, and handles on the removed box resolve to nothing
  // afterwards.
  domain->boxes.erase(found);
  return 0;
}

int32_t SetMailBoxInfo(int32_t index, int32_t mailbox, const MailBoxInfo* info, int32_t infoKind) {
  if (!info || info->Size != static_cast<int32_t>(sizeof(MailBoxInfo)) || info->Quota < 0) {
    return Fail(kMailErrorUndefined, -1);
  }
  std::lock_guard lock(gMutex);
  Domain* domain = DomainAt(index);
  if (!domain || mailbox < 0 || static_cast<size_t>(mailbox) >= domain->boxes.size()) {
    return Fail(kMailErrorNoMailBox, -1);
  }
  Box& box = domain->boxes[static_cast<size_t>(mailbox)];
  // Password and aliases change only when a buffer with a positive size is supplied, and the name
  // is never changed. Quota is always overwritten, and 0 lifts the limit.
  if (info->Password && info->PasswordSize > 0) {
    box.password.assign(info->Password,
                        ::strnlen(info->Password, static_cast<size_t>(info->PasswordSize)));
  }
  if (info->Aliases && info->AliasesSize > 0) {
    box.aliases.assign(info->Aliases,
                       ::strnlen(info->Aliases, static_cast<size_t>(info->AliasesSize)));
  }
  box.quota = info->Quota;
  return 0;
}

int32_t CreateMailBox(int32_t index, const char* name) {
  // Names containing '/' are refused. The existence check uses Resolve, so a name already used as
  // an alias in the domain is also refused.
  if (!name || !*name || std::strchr(name, '/')) return Fail(kMailErrorUndefined, -1);
  std::string address;
  {
    std::lock_guard lock(gMutex);
    const Domain* domain = DomainAt(index);
    if (!domain) return Fail(kMailErrorUndefined, -1);
    address = std::string(name) + "@" + domain->name;
    if (Resolve(address).box) return Fail(kMailErrorUndefined, -1);
  }
  // The new box has an empty password, and OpenMailBox rejects logins on an empty password until
  // SetMailBoxInfo sets one.
  AddMailBox(address, "");
  std::lock_guard lock(gMutex);
  const int32_t handle = gState.nextHandle++;
  const Found target = Resolve(address);
  // The returned handle is a non-login delivery handle on the new box. It occupies a slot until
  // CloseMailBox is called.
  Handle& created = gState.handles[handle];
  created.domain = target.domain->name;
  created.box = target.box->name;
  return handle;
}

int32_t OpenMailBox(const char* address, const char* password, const uint8_t* ip,
                    int32_t ipLength) {
  if (!address) return Fail(kMailErrorNoMailBox, -1);
  std::lock_guard lock(gMutex);
  const Found target = Resolve(address);
  if (const auto error =
          TakeFailure(address, target, password ? Operation::kLogin : Operation::kOpen)) {
    return Fail(*error, -1);
  }
  if (!target.box) return Fail(kMailErrorNoMailBox, -1);
  Handle handle;
  handle.domain = target.domain->name;
  handle.box = target.box->name;
  if (password) {
    // An empty stored password refuses every login, even one with an empty password.
    if (target.box->password.empty() || target.box->password != password) {
      return Fail(kMailErrorBadPassword, -1);
    }
    if (target.box->locked) return Fail(kMailErrorLocked, -1);
    target.box->locked = true;
    handle.login = true;
    // A login handle snapshots the box at once, so messages delivered during the session appear
    // only after GetMessageList.
    handle.listing = target.box->messages;
    handle.deleted.assign(handle.listing.size(), false);
    handle.listed = true;
    // Only a four-byte address updates the login record that IsAuthIP uses for its relay grant.
    if (ip && ipLength == 4) {
      target.box->lastFrom = Pack(ip);
      target.box->lastFromTime = ::time(nullptr);
    }
  }
  const int32_t number = gState.nextHandle++;
  gState.handles[number] = std::move(handle);
  return number;
}

void CloseMailBox(int32_t handle) {
  std::lock_guard lock(gMutex);
  Handle* open = FindHandle(handle);
  if (!open) return;
  const Found target = HandleTarget(*open);
  if (target.box) {
    // The result of RemoveMarked is ignored here. The handle is erased either way, so marks left
    // behind by a programmed failure are lost.
    RemoveMarked(*open, target);
    if (open->login) target.box->locked = false;
  }
  gState.handles.erase(handle);
}

int32_t SendMessage(int32_t handle, const char* data, int32_t length, int32_t flags) {
  // length bytes are copied as-is, embedded NULs included. A null data pointer is accepted only
  // with length 0.
  if (length < 0 || (!data && length > 0)) return Fail(kMailErrorUndefined, -1);
  std::lock_guard lock(gMutex);
  const Handle* open = FindHandle(handle);
  if (!open) return Fail(kMailErrorUndefined, -1);
  return Store(HandleTarget(*open), std::string(data ? data : "", static_cast<size_t>(length)));
}

int32_t SendMessageFromHandle(int32_t handle, int fd, const char* header) {
  // The file is read before taking the lock, and a read failure reports kMailErrorUndefined.
  const auto plain = ReadSmtpFile(fd, header);
  if (!plain) return Fail(kMailErrorUndefined, -1);
  std::lock_guard lock(gMutex);
  const Handle* open = FindHandle(handle);
  if (!open) return Fail(kMailErrorUndefined, -1);
  return Store(HandleTarget(*open), *plain);
}

int32_t SendMessageToAllFromHandle(int32_t index, int fd, const char* header) {
  const auto plain = ReadSmtpFile(fd, header);
  if (!plain) return Fail(kMailErrorUndefined, -1);
  std::lock_guard lock(gMutex);
  Domain* domain = DomainAt(index);
  if (!domain) return Fail(kMailErrorUndefined, -1);
  int32_t result = 0;
  for (Box& box : domain->boxes) {
    Found target;
    target.domain = domain;
    target.box = &box;
    // Delivery continues past a failed box. The result is -1 if any box failed, and tLastError
    // holds the last failure.
    if (Store(target, *plain) != 0) result = -1;
  }
  return result;
}

int32_t GetMessageCount(int32_t handle) {
  std::lock_guard lock(gMutex);
  Handle* open = FindHandle(handle);
  if (!open) return Fail(kMailErrorUndefined, -1);
  EnsureListed(*open);
  // The count includes messages already marked for deletion, because marks do not shrink the
  // listing.
  return static_cast<int32_t>(open->listing.size());
}

int64_t GetMailBoxSize(int32_t handle) {
  std::lock_guard lock(gMutex);
  Handle* open = FindHandle(handle);
  if (!open) return Fail(kMailErrorUndefined, int64_t{-1});
  EnsureListed(*open);
  int64_t total = 0;
  for (const Message& message : open->listing) {
    // Sizes come from mailbox::ListSize of each listed message, marked ones included, rather than
    // from the stored byte count.
    total += mailbox::ListSize(message.plain);
  }
  return total;
}

int32_t GetMessageList(int32_t handle) {
  std::lock_guard lock(gMutex);
  Handle* open = FindHandle(handle);
  if (!open) return Fail(kMailErrorUndefined, -1);
  const Found target = HandleTarget(*open);
  if (!open->listed) EnsureListed(*open);
  std::set<int32_t> known;
  // New messages are appended by id after the existing entries, so earlier message numbers keep
  // their meaning. Entries whose messages have left the box stay in the listing.
  for (const Message& message : open->listing) known.insert(message.id);
  if (target.box) {
    for (const Message& message : target.box->messages) {
      if (known.count(message.id) != 0) continue;
      open->listing.push_back(message);
      open->deleted.push_back(false);
    }
  }
  return static_cast<int32_t>(open->listing.size());
}

int32_t GetMessageScanListing(int32_t handle, int32_t number, int32_t* size) {
  if (!size) return Fail(kMailErrorUndefined, -1);
  std::lock_guard lock(gMutex);
  size_t index = 0;
  const Handle* open = ListedHandle(number, handle, index);
  if (!open) return -1;
  *size = static_cast<int32_t>(mailbox::ListSize(open->listing[index].plain));
  return 0;
}

int32_t GetMessageID(int32_t handle, int32_t number) {
  std::lock_guard lock(gMutex);
  size_t index = 0;
  const Handle* open = ListedHandle(number, handle, index);
  // Returns the store-wide message id, not the 1-based message number.
  return open ? open->listing[index].id : -1;
}

int32_t GetMessageBody(int32_t handle, int32_t number, char* buffer, int32_t* length) {
  if (!length) return Fail(kMailErrorUndefined, -1);
  std::lock_guard lock(gMutex);
  size_t index = 0;
  const Handle* open = ListedHandle(number, handle, index);
  if (!open) return -1;
  const std::string wire = mailbox::ToWireForm(open->listing[index].plain);
  if (buffer) {
    // With a buffer, the body is truncated to *length bytes without a terminator and *length is
    // set to the bytes written. A negative *length counts as 0. A null buffer only reports the
    // full size.
    const size_t written = std::min(wire.size(), static_cast<size_t>(std::max(*length, 0)));
    std::memcpy(buffer, wire.data(), written);
    *length = static_cast<int32_t>(written);
  } else {
    *length = static_cast<int32_t>(wire.size());
  }
  return 0;
}

int32_t DeleteMessage(int32_t handle, int32_t number) {
  std::lock_guard lock(gMutex);
  size_t index = 0;
  Handle* open = ListedHandle(number, handle, index);
  if (!open) return -1;
  // This only marks the message. Removal happens in CloseMailBox or RemoveMarkedMessages, and
  // marking the same number again fails as no message.
  open->deleted[index] = true;
  return 0;
}

int32_t RSet(int32_t handle) {
  std::lock_guard lock(gMutex);
  Handle* open = FindHandle(handle);
  if (!open) return Fail(kMailErrorUndefined, -1);
  // Clears every mark but keeps the listing, so message numbers are unchanged.
  open->deleted.assign(open->deleted.size(), false);
  return 0;
}

int32_t ReadMessageWire(int32_t handle, int32_t number, int64_t offset, char* buffer,
                        int32_t capacity) {
  if (!buffer || capacity < 0 || offset < 0) return Fail(kMailErrorUndefined, -1);
  std::lock_guard lock(gMutex);
  size_t index = 0;
  const Handle* open = ListedHandle(number, handle, index);
  if (!open) return -1;
  const std::string wire = mailbox::ToWireForm(open->listing[index].plain);
  // An offset at or past the end returns 0 bytes. Worked example: with a 10-byte wire form, offset
  // 6 and capacity 8, min(4, 8) gives 4 bytes.
  if (static_cast<uint64_t>(offset) >= wire.size()) return 0;
  const size_t written = std::min(wire.size() - static_cast<size_t>(offset), static_cast<size_t>(capacity));
  std::memcpy(buffer, wire.data() + offset, written);
  return static_cast<int32_t>(written);
}

int32_t RemoveMarkedMessages(int32_t handle) {
  std::lock_guard lock(gMutex);
  Handle* open = FindHandle(handle);
  if (!open) return Fail(kMailErrorUndefined, -1);
  const Found target = HandleTarget(*open);
  if (!target.box) return 0;
  // Marks are not cleared after removal, so a later call revisits the same entries. Erasing an id
  // already gone changes nothing, but a kRemove rule is still consulted.
  return RemoveMarked(*open, target) ? 0 : Fail(kMailErrorUndefined, -1);
}

// Reads the calling thread's value without the lock, since tLastError is thread-local.
int32_t GetLastMailError(void) { return tLastError; }

}  // extern "C"
