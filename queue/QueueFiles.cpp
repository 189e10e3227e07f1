#include "queue/QueueFiles.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <mutex>

#include "core/Config.h"
#include "core/Log.h"
#include "core/MailStore.h"
#include "core/Paths.h"
#include "core/TextUtil.h"
#include "core/WireForm.h"
#include "dns/DnsPacket.h"
#include "mailauth/DkimKeys.h"
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/Files.h"

namespace queue {
namespace {

constexpr char kBodyPrefix[] = "Que";
// A new index file is written under this extension and renamed into place, so
// no reader ever sees a partly written record.
constexpr char kIndexBeingWrittenExtension[] = ".new";
// The files of entries that are gone are kept under names of this form (no
// entry's name, so nothing that looks for entries finds them), up to
// kSpareFiles of each kind, and written again for new entries; a body is
// kept only up to kLargestSpareBody bytes, so spares hold little disk.
constexpr char kSparePrefix[] = "Spare";
constexpr char kSpareIndexExtension[] = ".spr";
constexpr char kSpareBodyExtension[] = ".spb";
constexpr size_t kSpareFiles = 64;
constexpr int64_t kLargestSpareBody = 256 * 1024;
constexpr int kNewEntryAttempts = 16;
constexpr size_t kReadChunk = 64 * 1024;
constexpr double kSecondsPerDay = 86400.0;

constexpr char kCouldNotOpenIndexFile[] = "Could not open Index File (";
constexpr char kNotQueued[] = "Not queued for ";
// Why a recipient cannot be queued.
constexpr char kRecipientTooLong[] = "The recipient address is longer than 255 characters.";
constexpr char kRecipientWithoutDomain[] = "The recipient address has no domain.";
constexpr char kRecipientWithoutLocalPart[] = "The recipient address has nothing before its \"@\".";
constexpr char kRecipientBadDomain[] = "The recipient's domain is not a name that can be looked up.";

// Days until the next attempt, by the retry count after the increment.
double RetryIntervalDays(uint8_t retryCount) {
  if (retryCount <= 1) return 0.05;
  if (retryCount <= 3) return 0.1;
  if (retryCount <= 5) return 0.2;
  return 0.5;
}

void PutDouble(std::span<uint8_t, kQueueRecordSize> out, size_t offset, double value) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  for (size_t i = 0; i < 8; ++i) out[offset + i] = static_cast<uint8_t>(bits >> (8 * i));
}

double GetDouble(std::span<const uint8_t, kQueueRecordSize> in, size_t offset) {
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(in[offset + i]) << (8 * i);
  return std::bit_cast<double>(bits);
}

void PutCounted(std::span<uint8_t, kQueueRecordSize> out, size_t offset,
                const CountedString& text) {
  std::copy(text.Bytes().begin(), text.Bytes().end(), out.begin() + offset);
}

CountedString GetCounted(std::span<const uint8_t, kQueueRecordSize> in, size_t offset) {
  CountedString text;
  std::copy_n(in.begin() + offset, kCountedStringSize, text.Bytes().begin());
  return text;
}

constexpr size_t kMaxEntryDigits = 16;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string WithLastCharacter(std::string_view name, char last) {
  std::string file(name);
  if (!file.empty()) file.back() = last;
  return file;
}

// The bare entry name that a name stands for: itself, or what follows the
// queue directory's path; nullopt for anything else.
std::optional<std::string_view> BareEntryName(std::string_view name) {
  std::string dir = core::QueueDir();
  if (name.size() > dir.size() && name.substr(0, dir.size()) == dir) name.remove_prefix(dir.size());
  if (!IsEntryName(name)) return std::nullopt;
  return name;
}

bool ReadIndexFile(const std::string& path, QueueRecord& record);

std::optional<std::string> EntryFile(std::string_view name, char last) {
  std::optional<std::string_view> bare = BareEntryName(name);
  if (!bare) return std::nullopt;
  return platform::ResolveUnder(core::QueueDir(), WithLastCharacter(*bare, last));
}

std::string BaseOf(const std::string& bodyPath) {
  return bodyPath.substr(0, bodyPath.size() - (sizeof kBodyExtension - 1));
}

// Files of entries that are gone, kept to be written again. Creating two
// files for every entry and removing them after the delivery costs the file
// system an inode and blocks to find and to free each time, more than
// writing the message: on ext4 without a journal, finding a free inode
// passes over every one freed in the last minutes, and with online discard
// every removal waits for the device. A spare is written over from its
// start and cut to its new length, and renamed into place like a new file.
// Spares a previous run left are found at the first use of the directory.
class SpareFiles {
 public:
  SpareFiles(const char* extension, int64_t largest) : extension_(extension), largest_(largest) {}

  std::optional<std::string> Take(const std::string& dir) {
    std::lock_guard lock(mutex_);
    Use(dir);
    if (paths_.empty()) return std::nullopt;
    std::string path = std::move(paths_.back());
    paths_.pop_back();
    return path;
  }
  // Keeps an entry's file ("QueD02F8FBD.tmi" as "SpareD02F8FBD.spr"); false
  // when it is not kept (enough spares, too large): the caller removes it.
  bool Keep(const std::string& dir, const std::string& path) {
    constexpr size_t kAffixes = sizeof kBodyPrefix - 1 + sizeof kIndexExtension - 1;
    std::lock_guard lock(mutex_);
    Use(dir);
    if (paths_.size() >= kSpareFiles || path.size() <= dir.size() + kAffixes || path.compare(0, dir.size(), dir) != 0)
      return false;
    if (std::optional<int64_t> size = platform::FileSize(path); !size || *size > largest_) return false;
    std::string bare = path.substr(dir.size() + sizeof kBodyPrefix - 1);
    std::string spare = dir + kSparePrefix + bare.substr(0, bare.size() - (sizeof kIndexExtension - 1)) + extension_;
    // Never over another file: a spare being written for a new entry keeps
    // its name until it is renamed into place.
    if (std::find(paths_.begin(), paths_.end(), spare) != paths_.end() || !platform::RenameFileNoReplace(path, spare))
      return false;
    paths_.push_back(std::move(spare));
    return true;
  }

 private:
  void Use(const std::string& dir) {
    if (dir == dir_) return;
    dir_ = dir;
    paths_.clear();
    for (const std::string& name : platform::ListFilesByExtension(dir, extension_)) {
      if (paths_.size() >= kSpareFiles) break;
      paths_.push_back(dir + name);
    }
  }

  const char* extension_;
  int64_t largest_;
  std::mutex mutex_;
  std::string dir_;
  std::vector<std::string> paths_;
};

SpareFiles spareIndexFiles(kSpareIndexExtension, kQueueRecordSize);
SpareFiles spareBodyFiles(kSpareBodyExtension, kLargestSpareBody);

// A spare body under a new entry name, or else a new empty one.
std::optional<std::string> UniqueBodyFile(const std::string& dir) {
  while (std::optional<std::string> spare = spareBodyFiles.Take(dir)) {
    if (auto body = platform::MoveToUniqueName(*spare, dir, kBodyPrefix, kBodyExtension)) return body;
    platform::RemoveFile(*spare);
  }
  return platform::CreateUniqueFile(dir, kBodyPrefix, kBodyExtension);
}

// An exclusively named body file whose index name is free as well: an index
// left behind by a crash must not adopt the new body.
std::optional<std::string> NewBodyFile(const std::string& dir) {
  for (int attempt = 0; attempt < kNewEntryAttempts; ++attempt) {
    auto body = UniqueBodyFile(dir);
    if (!body) return std::nullopt;
    if (!platform::FileExists(BaseOf(*body) + kIndexExtension)) return body;
    platform::RemoveFile(*body);
  }
  return std::nullopt;
}

// Feeds the message through the one normalisation to a sink: the body
// file, so that it holds exactly the bytes that go out after DATA, or the
// DKIM signer, which must see those very bytes.
class BodyWriter {
 public:
  using Sink = std::function<bool(std::string_view)>;
  explicit BodyWriter(Sink sink) : sink_(std::move(sink)) {}
  bool Write(std::string_view bytes) {
    normalizer_.Feed(bytes, out_);
    return out_.size() < kFlushSize || Flush();
  }
  bool Finish() {
    normalizer_.Finish(out_);
    return Flush();
  }

 private:
  static constexpr size_t kFlushSize = 64 * 1024;
  bool Flush() {
    bool written = sink_(out_);
    out_.clear();
    return written;
  }
  Sink sink_;
  core::WireNormalizer normalizer_;
  std::string out_;
};

using MessageSource = std::function<bool(BodyWriter&)>;

// Written from the file's start and cut after the last byte (a spare may
// have held a longer message).
bool WriteBody(platform::File& file, std::string_view headerText, const MessageSource& message) {
  int64_t written = 0;
  BodyWriter writer([&file, &written](std::string_view bytes) {
    written += static_cast<int64_t>(bytes.size());
    return file.WriteAll(bytes.data(), bytes.size());
  });
  return writer.Write(headerText) && message(writer) && writer.Finish() && file.Truncate(written);
}

// The DKIM signatures of a message from a hosted domain: the one place
// where a queued message is signed. The signer is fed the message through
// the same normalisation as the body file (headerText ends with CR LF, so
// the message's bytes come out of it alike), so the signatures cover the
// bytes as stored and sent, folded lines and all.
std::string DkimSignatureFor(const MessageSource& message, Signing signing) {
  mailauth::DkimKeyStore* keys = mailauth::ActiveKeyStore();
  if (signing != Signing::kAuthor || !keys) return {};
  mailauth::WireSigner signer([](const std::string& domain) { return core::IsHostedDomain(domain); }, *keys,
                              platform::UnixTime());
  BodyWriter writer([&signer](std::string_view wire) {
    signer.Feed(wire);
    return signer.Wanted();  // false: an author not signed here, read no further
  });
  if (!message(writer) || !writer.Finish()) return {};
  return signer.Finish();
}

// The record written to a spare index file, or to a new one when there is
// none; its path is where it is, to be renamed into place.
std::optional<platform::File> WriteIndexFile(const std::string& dir, const std::string& base,
                                             const QueueRecord& record, std::string& path) {
  QueueRecordBytes bytes{};
  EncodeQueueRecord(record, bytes);
  while (std::optional<std::string> spare = spareIndexFiles.Take(dir)) {
    auto file = platform::File::Open(*spare, platform::File::kWrite);
    if (file && file->WriteAllAt(bytes.data(), bytes.size(), 0) && file->Truncate(bytes.size())) {
      path = *spare;
      return file;
    }
    platform::RemoveFile(*spare);
  }
  path = base + kIndexBeingWrittenExtension;
  auto file = platform::File::Open(path, platform::File::kWrite | platform::File::kCreate |
                                             platform::File::kTruncate | platform::File::kPrivate);
  if (!file || !file->WriteAll(bytes.data(), bytes.size())) return std::nullopt;
  return file;
}

// The body and the record are complete and durable before the index file
// appears under its name (a rename, so no reader sees half a record), and
// the rename is durable before the caller is told the message is queued: a
// crash leaves either nothing visible or a whole entry. Both files are
// written, and their data sent to the disk side by side, before either is
// synced, so one journal commit (or one write of their inodes) carries both.
bool QueueNewEntry(std::string_view recipient, std::string_view sender, std::string_view headerText,
                   const MessageSource& message, Signing signing) {
  if (std::string problem = UnqueueableRecipient(recipient); !problem.empty()) {
    core::WriteLog(MailLogPrefix() + kNotQueued + std::string(recipient) + ": " + problem);
    return false;
  }
  QueueRecord record;
  record.DateSent = platform::NowDateTime();
  record.NextRetry = platform::NowDateTime();
  record.Destination.Set(recipient);
  record.Source.Set(sender);

  std::string dir = core::QueueDir();
  auto bodyPath = NewBodyFile(dir);
  if (!bodyPath) return false;
  std::string base = BaseOf(*bodyPath);
  std::string temporary;
  auto body = platform::File::Open(*bodyPath, platform::File::kWrite);
  bool queued = body && WriteBody(*body, std::string(headerText) + DkimSignatureFor(message, signing), message);
  std::optional<platform::File> index;
  if (queued) index = WriteIndexFile(dir, base, record, temporary);
  if (index) {
    body->StartWriteBack();
    index->StartWriteBack();
  }
  queued = index && body->Sync() && index->SyncData();
  if (index) index->Close();
  queued = queued && platform::RenameFile(temporary, base + kIndexExtension) && platform::SyncDirectory(dir);
  if (!queued) {
    if (!temporary.empty()) platform::RemoveFile(temporary);
    platform::RemoveFile(*bodyPath);
    platform::RemoveFile(base + kIndexExtension);
    return false;
  }
  SignalNewQueueEntry();
  return true;
}

std::mutex eventMutex;
platform::Event* newQueueEntryEvent = nullptr;

}  // namespace

bool IsEntryName(std::string_view name) {
  constexpr std::string_view kPrefix = kBodyPrefix;
  constexpr size_t kExtensionSize = sizeof kBodyExtension - 1;
  if (name.size() <= kPrefix.size() + kExtensionSize) return false;
  if (!core::EqualsNoCase(name.substr(0, kPrefix.size()), kPrefix)) return false;
  std::string_view extension = name.substr(name.size() - kExtensionSize);
  if (!core::EqualsNoCase(extension, kBodyExtension) && !core::EqualsNoCase(extension, kIndexExtension)) return false;
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kExtensionSize);
  return digits.size() <= kMaxEntryDigits && std::all_of(digits.begin(), digits.end(), IsHexDigit);
}

std::string BodyNameOf(std::string_view name) { return WithLastCharacter(name, 'p'); }
std::string IndexNameOf(std::string_view name) { return WithLastCharacter(name, 'i'); }
std::optional<std::string> BodyPathOf(std::string_view name) { return EntryFile(name, 'p'); }
std::optional<std::string> IndexPathOf(std::string_view name) { return EntryFile(name, 'i'); }

std::string CountedString::Text() const {
  return std::string(reinterpret_cast<const char*>(bytes_.data() + 1), bytes_[0]);
}

void CountedString::Set(std::string_view text) {
  size_t length = std::min(text.size(), kCountedStringMaxLength);
  bytes_[0] = static_cast<uint8_t>(length);
  std::copy_n(text.begin(), length, bytes_.begin() + 1);
}

void EncodeQueueRecord(const QueueRecord& record, std::span<uint8_t, kQueueRecordSize> out) {
  PutDouble(out, kDateSentOffset, record.DateSent);
  PutDouble(out, kNextRetryOffset, record.NextRetry);
  PutCounted(out, kDestinationOffset, record.Destination);
  PutCounted(out, kSourceOffset, record.Source);
  PutCounted(out, kResolveToOffset, record.ResolveTo);
  PutCounted(out, kLastErrorOffset, record.LastError);
  out[kRetryCountOffset] = record.RetryCount;
}

QueueRecord DecodeQueueRecord(std::span<const uint8_t, kQueueRecordSize> in) {
  QueueRecord record;
  record.DateSent = GetDouble(in, kDateSentOffset);
  record.NextRetry = GetDouble(in, kNextRetryOffset);
  record.Destination = GetCounted(in, kDestinationOffset);
  record.Source = GetCounted(in, kSourceOffset);
  record.ResolveTo = GetCounted(in, kResolveToOffset);
  record.LastError = GetCounted(in, kLastErrorOffset);
  record.RetryCount = in[kRetryCountOffset];
  return record;
}

std::string UnqueueableRecipient(std::string_view recipient) {
  if (recipient.size() > kCountedStringMaxLength) return kRecipientTooLong;
  size_t at = recipient.find('@');
  if (at == std::string_view::npos || at + 1 == recipient.size()) return kRecipientWithoutDomain;
  if (at == 0) return kRecipientWithoutLocalPart;
  if (!dns::AbsoluteName(recipient.substr(at + 1))) return kRecipientBadDomain;
  return {};
}

bool QueueMessage(int messageFd, std::string_view recipient, std::string_view sender,
                  std::string_view headerText, Signing signing) {
  return QueueNewEntry(recipient, sender, headerText, [messageFd](BodyWriter& body) {
    std::vector<char> chunk(kReadChunk);
    for (int64_t offset = 0;;) {
      long n = platform::ReadAtDescriptor(messageFd, chunk.data(), chunk.size(), offset);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!body.Write(std::string_view(chunk.data(), static_cast<size_t>(n)))) return false;
      offset += n;
    }
  }, signing);
}

bool QueueMessageFromBuffer(std::string_view recipient, std::string_view sender,
                            std::string_view headerText, std::span<const uint8_t> data, Signing signing) {
  return QueueNewEntry(recipient, sender, headerText, [data](BodyWriter& body) {
    return body.Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }, signing);
}

bool ReadQueueEntry(std::string_view name, QueueRecord& record) {
  auto path = IndexPathOf(name);
  return path && ReadIndexFile(*path, record);
}

namespace {

bool ReadIndexFile(const std::string& path, QueueRecord& record) {
  auto file = platform::File::Open(path, platform::File::kRead);
  if (!file) return false;
  QueueRecordBytes bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    long n = file->ReadAt(bytes.data() + filled, bytes.size() - filled,
                          static_cast<int64_t>(filled));
    if (n < 0) return false;
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  record = DecodeQueueRecord(bytes);
  return true;
}

}  // namespace

bool WriteQueueEntry(std::string_view name, const QueueRecord& record) {
  auto path = IndexPathOf(name);
  if (!path) return false;
  auto file = platform::File::Open(*path, platform::File::kWrite);
  if (!file) return false;
  QueueRecordBytes bytes{};
  EncodeQueueRecord(record, bytes);
  return file->WriteAllAt(bytes.data(), bytes.size(), 0);
}

void DeleteQueueEntry(std::string_view name) {
  if (name.empty()) return;
  const std::string dir = core::QueueDir();
  if (auto body = BodyPathOf(name); body && !spareBodyFiles.Keep(dir, *body)) platform::RemoveFile(*body);
  if (auto index = IndexPathOf(name); index && !spareIndexFiles.Keep(dir, *index)) platform::RemoveFile(*index);
}

void ReleaseAllQueueEntries() {
  QueueSearch search;
  while (auto entry = search.Next()) {
    entry->Record.NextRetry = platform::NowDateTime();
    WriteQueueEntry(entry->Name, entry->Record);
  }
  SignalNewQueueEntry();
}

bool SetQueueEntryResolveTo(std::string_view name, std::string_view text) {
  QueueRecord record;
  if (!ReadQueueEntry(name, record)) return false;
  record.ResolveTo.Set(text);
  return WriteQueueEntry(name, record);
}

bool SetQueueEntryLastError(std::string_view name, std::string_view errorText) {
  QueueRecord record;
  if (!ReadQueueEntry(name, record)) return false;
  record.LastError.Set(errorText);
  return WriteQueueEntry(name, record);
}

bool DelayQueueEntry(std::string_view name, std::string_view errorText) {
  QueueRecord record;
  if (!ReadQueueEntry(name, record)) {
    core::WriteLog(MailLogPrefix() + kCouldNotOpenIndexFile + std::string(name) + ")");
    return false;
  }
  record.RetryCount = static_cast<uint8_t>(record.RetryCount + 1);
  record.NextRetry = NextAttemptTime(record, platform::NowDateTime(), RetryIntervalDays(record.RetryCount));
  record.LastError.Set(errorText);
  return WriteQueueEntry(name, record);
}

double WarningTime(const QueueRecord& record) {
  if (core::Settings.delayWarningTimeSeconds <= 0) return std::numeric_limits<double>::infinity();
  return record.DateSent + static_cast<double>(core::Settings.delayWarningTimeSeconds) / kSecondsPerDay;
}

double NextAttemptTime(const QueueRecord& record, double now, double intervalDays) {
  double next = now + intervalDays;
  double warning = WarningTime(record);
  return now < warning && warning < next ? warning : next;
}

std::optional<std::string> ReadQueueBody(std::string_view name) {
  auto path = BodyPathOf(name);
  if (!path) return std::nullopt;
  auto file = platform::File::Open(*path, platform::File::kRead);
  if (!file) return std::nullopt;
  std::string body;
  std::vector<char> chunk(kReadChunk);
  for (long n; (n = file->ReadAt(chunk.data(), chunk.size(), static_cast<int64_t>(body.size()))) > 0;)
    body.append(chunk.data(), static_cast<size_t>(n));
  return body;
}

QueueSearch::QueueSearch()
    : dir_(core::QueueDir()), names_(platform::ListFilesByExtension(dir_, kIndexExtension)) {}

// The names come from the directory itself: each is read under its exact
// path, without a lookup.
std::optional<QueueEntry> QueueSearch::Next() {
  while (next_ < names_.size()) {
    QueueEntry entry{names_[next_++], {}};
    if (IsEntryName(entry.Name) && ReadIndexFile(dir_ + entry.Name, entry.Record)) return entry;
  }
  return std::nullopt;
}

void SetNewQueueEntryEvent(platform::Event* event) {
  std::lock_guard lock(eventMutex);
  newQueueEntryEvent = event;
}

void SignalNewQueueEntry() {
  std::lock_guard lock(eventMutex);
  if (newQueueEntryEvent) newQueueEntryEvent->Set();
}

std::string MailLogPrefix() { return core::LogTimestamp() + " MAIL "; }

}  // namespace queue
