// The library's 29 functions: argument checks, records and error numbers
// around the store. Nothing escapes as an exception; a fault inside becomes
// error 100.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <numeric>
#include <optional>

#include "mailbox/CurrentStore.h"
#include "mailbox/MailBox.h"
#include "mailbox/MailBoxUsage.h"
#include "mailbox/MailBoxWire.h"
#include "mailbox/Names.h"

namespace {

using mailbox::MailError;
using mailbox::Result;
using mailbox::Session;
using mailbox::Store;

// Days from 1899-12-30 to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;
constexpr double kSecondsPerDay = 86400.0;
// DeleteDomain returns this on success in place of 0. Every other function here returns 0, a count
// or a handle when it succeeds.
constexpr int32_t kDeleteDomainDone = 1001;

// Only failures write this, and each thread has its own copy. A successful call leaves the
// previous code in place, so GetLastMailError means something only right after a call that
// returned its failure value.
thread_local int32_t tLastError = 0;

template <typename Value>
Value Fail(MailError error, Value result) {
  tLastError = error;
  return result;
}

template <typename Value, typename Body>
Value Guarded(Value failure, Body body) noexcept {
  try {
    Store* store = mailbox::CurrentStore();
    if (!store) return Fail(kMailErrorUndefined, failure);
    return body(*store);
  } catch (...) {
    return Fail(kMailErrorUndefined, failure);
  }
}

// Runs body on the session's message number (1-based, not marked deleted)
// with the session locked.
template <typename Body>
int32_t WithMessage(Store& store, int32_t handle, int32_t number, Body body) {
  // The shared_ptr keeps the session alive while body runs, even if another thread closes the
  // handle. Example: with two messages listed, number 3 fails with kMailErrorNoMessage, and so
  // does number 2 once it is marked deleted.
  const std::shared_ptr<Session> session = store.FindHandle(handle);
  if (!session) return Fail(kMailErrorUndefined, -1);
  std::lock_guard lock(session->mutex);
  // A session's messages are listed on first use only. The messages and deleted vectors are
  // indexed in parallel below, so both must be filled before the range check.
  if (!session->listed) store.ListMessages(*session);
  if (number < 1 || static_cast<size_t>(number) > session->messages.size() ||
      session->deleted[static_cast<size_t>(number - 1)]) {
    return Fail(kMailErrorNoMessage, -1);
  }
  return body(*session, static_cast<size_t>(number - 1));
}

// The result type follows body's, int32_t or int64_t. The failure value -1 is converted to that
// type, so both Guarded callers see the same -1.
template <typename Body>
auto WithSession(Store& store, int32_t handle, Body body)
    -> decltype(body(std::declval<Session&>())) {
  const std::shared_ptr<Session> session = store.FindHandle(handle);
  if (!session) return Fail(kMailErrorUndefined, decltype(body(*session))(-1));
  std::lock_guard lock(session->mutex);
  if (!session->listed) store.ListMessages(*session);
  return body(*session);
}

// Writes text into a caller's buffer of capacity bytes, cut to fit,
// zero-terminated.
void CopyText(const std::string& text, char* buffer, int32_t capacity) {
  // Needs capacity > 0, which callers check with HasRoom first; otherwise capacity - 1 wraps.
  // Example: "abcdef" into capacity 4 gives "abc" and a terminator.
  const size_t length = std::min(text.size(), static_cast<size_t>(capacity) - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

// A null buffer or a capacity of zero or less means the caller asked for no text in that field.
bool HasRoom(const char* buffer, int32_t capacity) { return buffer && capacity > 0; }

std::string ReadText(const char* buffer, int32_t capacity) {
  // strnlen stops at capacity, so an unterminated buffer is never read past its stated size.
  return std::string(buffer, ::strnlen(buffer, static_cast<size_t>(capacity)));
}

// Example: a stored quota of 5368709120 bytes is reported as 2147483647. SetMailBoxInfo compares
// against this same clamped value.
int32_t ReportedQuota(int64_t quota) { return static_cast<int32_t>(std::min<int64_t>(quota, INT32_MAX)); }

// The buffer's text, or nothing when it is the stored text as CopyText
// reported it into a buffer of that capacity.
std::optional<std::string> ChangedText(const std::string& stored, const char* buffer,
                                       int32_t capacity) {
  // Example: stored "secretpassword" and capacity 8 make GetMailBoxInfo report "secretp". If the
  // buffer still holds "secretp", nothing changes; if it holds "newpass", that text is returned to
  // be stored.
  std::string given = ReadText(buffer, capacity);
  const size_t reported = std::min(stored.size(), static_cast<size_t>(capacity) - 1);
  if (given == std::string_view(stored).substr(0, reported)) return std::nullopt;
  return given;
}

double LocalDays(int64_t unixSeconds) {
  // Zero means never and stays 0.0 rather than becoming the 1970 date.
  if (unixSeconds == 0) return 0.0;
  const time_t seconds = static_cast<time_t>(unixSeconds);
  struct tm local {};
  ::localtime_r(&seconds, &local);
  // Adding tm_gmtoff gives local wall-clock days counted from 1899-12-30. Example: 86400 seconds
  // at an offset of +3600 gives 90000 / 86400 + 25569 ≈ 25570.0417.
  return static_cast<double>(unixSeconds + local.tm_gmtoff) / kSecondsPerDay + kUnixEpochDays;
}

// Only kNoMailBox keeps a code of its own. kNoDomain, kExists, kBadName and the rest all become
// kMailErrorUndefined.
int32_t ResultToCode(Result result) {
  switch (result) {
    case Result::kOk:
      return 0;
    case Result::kNoMailBox:
      return kMailErrorNoMailBox;
    default:
      return kMailErrorUndefined;
  }
}

}  // namespace

extern "C" {

uint32_t GetCaps(void) { return kMailCapsMailToAll; }

// Returns 0 for a local address and 1 otherwise. A null address fails before the store is opened.
int32_t TestRCPT(const char* address) {
  if (!address) return Fail(kMailErrorNoMailBox, 1);
  return Guarded(1, [&](Store& store) {
    return store.IsLocalAddress(address) ? 0 : Fail(kMailErrorNoMailBox, 1);
  });
}

// Only four-byte IPv4 addresses are checked. Any other length answers 0 without setting an error,
// and a null sender is checked as an empty name.
uint8_t IsAuthIP(const char* sender, const uint8_t* ip, int32_t ipLength) {
  if (!ip || ipLength != 4) return 0;
  return Guarded(uint8_t{0}, [&](Store& store) {
    return static_cast<uint8_t>(store.IsAuthorised(sender ? sender : "", mailbox::PackIp(ip)));
  });
}

// The store's index is returned as it is. A null name gives -1 without recording an error.
int32_t DomainNameToIndex(const char* name) {
  if (!name) return -1;
  return Guarded(-1, [&](Store& store) { return store.DomainIndex(name); });
}

int32_t DomainCount(void) {
  return Guarded(-1, [](Store& store) { return store.DomainCount(); });
}

// *length counts the characters the buffer holds before its terminator.
int32_t GetDomainName(int32_t domain, char* buffer, int32_t* length) {
  if (!length) return Fail(kMailErrorUndefined, -1);
  return Guarded(-1, [&](Store& store) {
    const auto name = store.DomainName(domain);
    if (!name) return Fail(kMailErrorUndefined, -1);
    const auto size = static_cast<int32_t>(name->size());
    if (buffer) {
      if (*length < size) {
        *length = size;
        return Fail(kMailErrorUndefined, -1);
      }
      std::memcpy(buffer, name->data(), name->size());
      buffer[name->size()] = '\0';
    }
    *length = size;
    return 0;
  });
}

int32_t GetDomainInfo(DomainInfo* info) {
  // The Size field must match this build's struct, so a caller compiled against a different layout
  // is refused.
  if (!info || info->Size != static_cast<int32_t>(sizeof(DomainInfo))) {
    return Fail(kMailErrorUndefined, -1);
  }
  return Guarded(-1, [&](Store& store) {
    const auto settings = store.Domain(info->DomainIndex);
    if (!settings) return Fail(kMailErrorUndefined, -1);
    const int32_t mask = info->Mask;
    // kDomainFieldAll selects every field; any other mask selects only its set bits.
    const auto wants = [mask](int32_t field) { return mask == kDomainFieldAll || (mask & field); };
    const struct {
      int32_t field;
      char* buffer;
      int32_t capacity;
      const std::string& text;
    } fields[] = {
        {kDomainFieldWebMaster, info->WebMaster, info->WebMasterSize, settings->webMaster},
        {kDomainFieldRelayTo, info->RelayTo, info->RelayToSize, settings->relayTo},
        {kDomainFieldCopyTo, info->CopyTo, info->CopyToSize, settings->copyTo},
    };
    // Every requested buffer is checked before any is written, so a failure leaves all of the
    // caller's buffers untouched.
    for (const auto& field : fields) {
      if (wants(field.field) && !HasRoom(field.buffer, field.capacity)) {
        return Fail(kMailErrorUndefined, -1);
      }
    }
    for (const auto& field : fields) {
      if (wants(field.field)) CopyText(field.text, field.buffer, field.capacity);
    }
    if (wants(kDomainFieldDefault)) info->IsDefault = settings->isDefault ? 1 : 0;
    return 0;
  });
}

// Texts are read from the caller before the store is opened. Unrequested fields stay empty in
// settings, and the mask passed to ChangeDomain tells the store which fields to apply.
int32_t SetDomainInfo(const DomainInfo* info) {
  if (!info || info->Size != static_cast<int32_t>(sizeof(DomainInfo))) {
    return Fail(kMailErrorUndefined, -1);
  }
  const int32_t mask = info->Mask;
  const auto wants = [mask](int32_t field) { return mask == kDomainFieldAll || (mask & field); };
  mailbox::DomainSettings settings;
  const struct {
    int32_t field;
    const char* buffer;
    int32_t capacity;
    std::string& text;
  } fields[] = {
      {kDomainFieldWebMaster, info->WebMaster, info->WebMasterSize, settings.webMaster},
      {kDomainFieldRelayTo, info->RelayTo, info->RelayToSize, settings.relayTo},
      {kDomainFieldCopyTo, info->CopyTo, info->CopyToSize, settings.copyTo},
  };
  for (const auto& field : fields) {
    if (!wants(field.field)) continue;
    if (!HasRoom(field.buffer, field.capacity)) return Fail(kMailErrorUndefined, -1);
    field.text = ReadText(field.buffer, field.capacity);
  }
  // Always copied; whether it is applied is decided by the mask handed to ChangeDomain.
  settings.isDefault = info->IsDefault != 0;
  return Guarded(-1, [&](Store& store) {
    const Result result = store.ChangeDomain(info->DomainIndex, mask, settings);
    return result == Result::kOk ? 0 : Fail(ResultToCode(result), -1);
  });
}

int32_t CreateDomain(const char* name) {
  if (!name) return Fail(kMailErrorUndefined, -1);
  return Guarded(-1, [&](Store& store) {
    const Result result = store.AddDomain(name);
    return result == Result::kOk ? 0 : Fail(ResultToCode(result), -1);
  });
}

int32_t DeleteDomain(const char* name) {
  if (!name) return Fail(kMailErrorUndefined, -1);
  return Guarded(-1, [&](Store& store) {
    const Result result = store.RemoveDomain(name);
    return result == Result::kOk ? kDeleteDomainDone : Fail(ResultToCode(result), -1);
  });
}

int32_t GetMailBoxCount(int32_t domain) {
  return Guarded(-1, [&](Store& store) {
    const int32_t count = store.MailBoxCount(domain);
    // A negative count from the store means the domain index is unknown.
    return count >= 0 ? count : Fail(kMailErrorUndefined, -1);
  });
}

int32_t MailBoxNameToIndex(int32_t domain, const char* name) {
  if (!name) return Fail(kMailErrorNoMailBox, -1);
  return Guarded(-1, [&](Store& store) {
    const int32_t index = store.MailBoxIndex(domain, name);
    return index >= 0 ? index : Fail(kMailErrorNoMailBox, -1);
  });
}

// Fills the text fields the caller gave room for.
int32_t GetMailBoxInfo(int32_t domain, int32_t mailbox, MailBoxInfo* info, int32_t infoKind) {
  if (!info || info->Size != static_cast<int32_t>(sizeof(MailBoxInfo))) {
    return Fail(kMailErrorUndefined, -1);
  }
  return Guarded(-1, [&](Store& store) {
    const auto record = store.MailBox(domain, mailbox);
    if (!record) return Fail(kMailErrorNoMailBox, -1);
    if (HasRoom(info->Name, info->NameSize)) CopyText(record->name, info->Name, info->NameSize);
    if (HasRoom(info->Password, info->PasswordSize)) {
      CopyText(record->password, info->Password, info->PasswordSize);
    }
    if (HasRoom(info->Aliases, info->AliasesSize)) {
      CopyText(record->aliases, info->Aliases, info->AliasesSize);
    }
    info->Quota = ReportedQuota(record->quota);
    // lastFromIp holds the first octet in its high byte. Example: 0xC0A80001 is written as 192,
    // 168, 0, 1.
    info->LastFrom[0] = static_cast<uint8_t>(record->lastFromIp >> 24);
    info->LastFrom[1] = static_cast<uint8_t>(record->lastFromIp >> 16);
    info->LastFrom[2] = static_cast<uint8_t>(record->lastFromIp >> 8);
    info->LastFrom[3] = static_cast<uint8_t>(record->lastFromIp);
    info->LastFromTime = LocalDays(record->lastFromTime);
    return 0;
  });
}

// Stores password, alias list and quota; a null text buffer leaves that
// field as it is. Name and last-from are not changed. GetMailBoxInfo cuts
// texts to the caller's buffers and quotas to 2^31-1, so a field that still
// holds what it reported is left as stored: a read and write-back changes
// only what the caller changed.
int32_t SetMailBoxInfo(int32_t domain, int32_t mailbox, const MailBoxInfo* info, int32_t infoKind) {
  // A negative quota is refused before the store is opened.
  if (!info || info->Size != static_cast<int32_t>(sizeof(MailBoxInfo)) || info->Quota < 0) {
    return Fail(kMailErrorUndefined, -1);
  }
  return Guarded(-1, [&](Store& store) {
    const auto domainName = store.DomainName(domain);
    const auto record = store.MailBox(domain, mailbox);
    // Changes are made by domain and mailbox name, so both must resolve from the indexes first.
    if (!domainName || !record) return Fail(kMailErrorNoMailBox, -1);
    mailbox::MailBoxChange change;
    if (HasRoom(info->Password, info->PasswordSize)) {
      change.password = ChangedText(record->password, info->Password, info->PasswordSize);
    }
    if (HasRoom(info->Aliases, info->AliasesSize)) {
      change.aliases = ChangedText(record->aliases, info->Aliases, info->AliasesSize);
    }
    if (info->Quota != ReportedQuota(record->quota)) change.quota = info->Quota;
    const Result result = store.ChangeMailBox(*domainName, record->name, change);
    return result == Result::kOk ? 0 : Fail(ResultToCode(result), -1);
  });
}

// On success the result is a handle (>0) on the new mailbox, to be given back with CloseMailBox.
// If opening fails, the mailbox stays created but -1 is returned.
int32_t CreateMailBox(int32_t domain, const char* name) {
  if (!name) return Fail(kMailErrorUndefined, -1);
  return Guarded(-1, [&](Store& store) {
    const auto domainName = store.DomainName(domain);
    if (!domainName) return Fail(kMailErrorUndefined, -1);
    const Result result = store.AddMailBox(*domainName, name, {});
    if (result != Result::kOk) return Fail(ResultToCode(result), -1);
    const int32_t handle = store.OpenCreated(*domainName, mailbox::ToLower(name));
    return handle > 0 ? handle : Fail(kMailErrorUndefined, -1);
  });
}

// An address of any length other than four bytes is passed on as null. The store chooses the error
// code on a failed login.
int32_t OpenMailBox(const char* address, const char* password, const uint8_t* ip,
                    int32_t ipLength) {
  if (!address) return Fail(kMailErrorNoMailBox, -1);
  return Guarded(-1, [&](Store& store) {
    MailError error = 0;
    const int32_t handle =
        store.OpenHandle(address, password, (ip && ipLength == 4) ? ip : nullptr, error);
    return handle > 0 ? handle : Fail(error, -1);
  });
}

// Nothing is returned, so a failure shows only through GetLastMailError.
void CloseMailBox(int32_t handle) {
  Guarded(0, [&](Store& store) {
    store.CloseHandle(handle);
    return 0;
  });
}

// Delivers into the mailbox the handle was opened on. Length 0 with null data delivers an empty
// message.
int32_t SendMessage(int32_t handle, const char* data, int32_t length, int32_t flags) {
  if (length < 0 || (!data && length > 0)) return Fail(kMailErrorUndefined, -1);
  return Guarded(-1, [&](Store& store) {
    const std::shared_ptr<Session> session = store.FindHandle(handle);
    if (!session) return Fail(kMailErrorUndefined, -1);
    const MailError error = store.Deliver(
        session->target, {}, std::string_view(data ? data : "", static_cast<size_t>(length)));
    return error == 0 ? 0 : Fail(error, -1);
  });
}

// A null header is passed on as an empty one.
int32_t SendMessageFromHandle(int32_t handle, int fd, const char* header) {
  if (fd < 0) return Fail(kMailErrorUndefined, -1);
  return Guarded(-1, [&](Store& store) {
    const std::shared_ptr<Session> session = store.FindHandle(handle);
    if (!session) return Fail(kMailErrorUndefined, -1);
    const MailError error = store.DeliverFromFile(session->target, header ? header : "", fd);
    return error == 0 ? 0 : Fail(error, -1);
  });
}

// Needs no handle: the store delivers the file's message to the domain's mailboxes itself.
int32_t SendMessageToAllFromHandle(int32_t domain, int fd, const char* header) {
  if (fd < 0) return Fail(kMailErrorUndefined, -1);
  return Guarded(-1, [&](Store& store) {
    const MailError error = store.DeliverToAll(domain, header ? header : "", fd);
    return error == 0 ? 0 : Fail(error, -1);
  });
}

// Messages marked deleted still count until RemoveMarkedMessages removes them.
int32_t GetMessageCount(int32_t handle) {
  return Guarded(-1, [&](Store& store) {
    return WithSession(store, handle, [](Session& session) {
      return static_cast<int32_t>(session.messages.size());
    });
  });
}

// Sums each message's listed size, with marked messages included.
int64_t GetMailBoxSize(int32_t handle) {
  return Guarded(int64_t{-1}, [&](Store& store) {
    return WithSession(store, handle, [](Session& session) {
      return std::accumulate(session.messages.begin(), session.messages.end(), int64_t{0},
                             [](int64_t total, const mailbox::maildir::MessageFile& file) {
                               return total + file.listSize;
                             });
    });
  });
}

// Lists the mailbox again even when the session was already listed, so new arrivals appear.
int32_t GetMessageList(int32_t handle) {
  return Guarded(-1, [&](Store& store) {
    return WithSession(store, handle, [&](Session& session) {
      store.ListMessages(session);
      return static_cast<int32_t>(session.messages.size());
    });
  });
}

// The listed size is narrowed to 32 bits for the caller.
int32_t GetMessageScanListing(int32_t handle, int32_t number, int32_t* size) {
  if (!size) return Fail(kMailErrorUndefined, -1);
  return Guarded(-1, [&](Store& store) {
    return WithMessage(store, handle, number, [&](Session& session, size_t index) {
      *size = static_cast<int32_t>(session.messages[index].listSize);
      return 0;
    });
  });
}

// Returns the message's stored number, not its 1-based position in the list.
int32_t GetMessageID(int32_t handle, int32_t number) {
  return Guarded(-1, [&](Store& store) {
    return WithMessage(store, handle, number, [](Session& session, size_t index) {
      return static_cast<int32_t>(session.messages[index].number);
    });
  });
}

// Without a buffer, *length receives the wire size. That size is measured only once, while
// wireSize is below zero, and then kept on the file. With a buffer, *length is its capacity,
// treated as 0 when negative, and receives the bytes written.
int32_t GetMessageBody(int32_t handle, int32_t number, char* buffer, int32_t* length) {
  if (!length) return Fail(kMailErrorUndefined, -1);
  return Guarded(-1, [&](Store& store) {
    return WithMessage(store, handle, number, [&](Session& session, size_t index) {
      mailbox::maildir::MessageFile& file = session.messages[index];
      if (!buffer) {
        if (file.wireSize < 0 && !mailbox::maildir::Measure(session.target.dir, file)) {
          return Fail(kMailErrorNoMessage, -1);
        }
        *length = static_cast<int32_t>(file.wireSize);
        return 0;
      }
      size_t written = 0;
      const size_t capacity = *length > 0 ? static_cast<size_t>(*length) : 0;
      if (!mailbox::maildir::ReadWire(session.target.dir, file, buffer, capacity, written)) {
        return Fail(kMailErrorNoMessage, -1);
      }
      *length = static_cast<int32_t>(written);
      return 0;
    });
  });
}

// Only marks the message. Marking it twice fails with kMailErrorNoMessage, because WithMessage
// rejects marked messages.
int32_t DeleteMessage(int32_t handle, int32_t number) {
  return Guarded(-1, [&](Store& store) {
    return WithMessage(store, handle, number, [](Session& session, size_t index) {
      session.deleted[index] = true;
      return 0;
    });
  });
}

// Unmarks every message and keeps the list as it is.
int32_t RSet(int32_t handle) {
  return Guarded(-1, [&](Store& store) {
    return WithSession(store, handle, [](Session& session) {
      session.deleted.assign(session.deleted.size(), false);
      return 0;
    });
  });
}

// Returns the number of bytes read. The session's reader serves reads starting at offset, and a
// capacity of 0 is allowed.
int32_t ReadMessageWire(int32_t handle, int32_t number, int64_t offset, char* buffer,
                        int32_t capacity) {
  if (!buffer || capacity < 0 || offset < 0) return Fail(kMailErrorUndefined, -1);
  return Guarded(-1, [&](Store& store) {
    return WithMessage(store, handle, number, [&](Session& session, size_t index) {
      const int64_t got = session.reader.Read(session.target.dir, session.messages[index], offset, buffer,
                                              static_cast<size_t>(capacity));
      return got < 0 ? Fail(kMailErrorNoMessage, -1) : static_cast<int32_t>(got);
    });
  });
}

// Runs with the session locked, so no other call on this handle changes the marks meanwhile.
int32_t RemoveMarkedMessages(int32_t handle) {
  return Guarded(-1, [&](Store& store) {
    return WithSession(store, handle, [&](Session& session) {
      return store.RemoveMarked(session) ? 0 : Fail(kMailErrorUndefined, -1);
    });
  });
}

// sizes and counts need room for n entries; only the returned number of entries is written.
// Message counts above 2^31-1 are clamped to that value.
int32_t GetMailBoxUsage(int32_t domain, int32_t first, int32_t n, int64_t* sizes, int32_t* counts) {
  if (!sizes || !counts || first < 0 || n < 0) return Fail(kMailErrorUndefined, -1);
  return Guarded(-1, [&](Store& store) {
    const auto usage = store.MailBoxUsage(domain, first, n);
    if (!usage) return Fail(kMailErrorNoMailBox, -1);
    for (size_t i = 0; i < usage->size(); ++i) {
      sizes[i] = (*usage)[i].size;
      counts[i] = static_cast<int32_t>(std::min<int64_t>((*usage)[i].messages, INT32_MAX));
    }
    return static_cast<int32_t>(usage->size());
  });
}

// An unknown domain index is reported as kMailErrorNoMailBox, whereas CreateMailBox reports
// kMailErrorUndefined for the same case.
int32_t RemoveMailBox(int32_t domain, const char* name) {
  if (!name) return Fail(kMailErrorUndefined, -1);
  return Guarded(-1, [&](Store& store) {
    const auto domainName = store.DomainName(domain);
    if (!domainName) return Fail(kMailErrorNoMailBox, -1);
    const Result result = store.RemoveMailBox(*domainName, name);
    return result == Result::kOk ? 0 : Fail(ResultToCode(result), -1);
  });
}

// Reads this thread's last recorded failure.
int32_t GetLastMailError(void) { return tLastError; }

}  // extern "C"
