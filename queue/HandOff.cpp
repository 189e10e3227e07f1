/*
 * Takes messages that other programs hand over, either through the fixed-layout shared area or as
 * files in the drop directory, and stores or queues them. ParseHandOff and WriteHandOff read and
 * write the area's fields. TakeHandOff parses the area, then queues, stores or only logs the
 * message according to its recipient, and clears the area. TakeDrops reads each drop file, serves
 * every recipient through ServeDropRecipient, and returns refused ones to the sender. Recipients
 * to retry are rewritten into a new file before the old one is removed. Both Take functions report
 * whether anything was stored or queued.
 */
#include "queue/HandOff.h"

#include <algorithm>
#include <cstring>

#include "core/Config.h"
#include "core/Log.h"
#include "core/MailStore.h"
#include "core/TextUtil.h"
#include "core/WireForm.h"
#include "platform/Files.h"
#include "queue/Maildrop.h"
#include "queue/Notices.h"
#include "queue/QueueFiles.h"

namespace queue {
namespace {

// Log texts; the ones ending in "for " or ": " get an address or a reason appended.
constexpr char kHandOffQueued[] = "New message added to Queue via External Process.";
constexpr char kHandOffLocal[] = "New message sent to local user via External Process.";
constexpr char kHandOffNoDomain[] = "Hand-off not stored: no hosted domain for ";
constexpr char kHandOffRefused[] = "Hand-off refused: ";
constexpr char kHandOffNotQueued[] = "Hand-off could not be queued for ";
constexpr char kDropTaken[] = "Message taken from the drop directory for ";
constexpr char kDropRefused[] = "Dropped file removed, not a message: ";
constexpr char kDropRecipientRefused[] = "Dropped message not delivered to ";
constexpr char kDropKept[] = "Dropped message kept for a later try: ";
constexpr char kNoSuchMailbox[] = "No such mailbox: ";
constexpr char kCannotStore[] = "The mailbox could not take the message: ";
// Beyond the largest message the server takes, a drop file is not read.
constexpr int64_t kDropEnvelopeAllowance = 300 * 1024;

// Every line goes out with the mail log prefix ahead of it.
void Log(const std::string& text) { core::WriteLog(MailLogPrefix() + text); }

// Stores a wire-form message in the mailbox of address: the store keeps
// plain text. 0, or the store's error.
int StoreInMailbox(const std::string& address, std::string_view wire) {
  // A mailbox that cannot be opened gives its own error, or kMailErrorUndefined when it reports 0,
  // so a 0 returned here always means stored.
  core::OpenedMailBox box = core::OpenMailBoxFor(address);
  if (!box.handle.Valid()) return box.error != 0 ? box.error : kMailErrorUndefined;
  // Dot-unstuffing turns wire-form lines back into plain ones: a line "..x" is stored as ".x".
  std::string plain = core::DotUnstuffed(wire);
  // SendMessage answers 0 on success; otherwise the last mail error is taken, with the same
  // fallback to a nonzero code.
  if (SendMessage(box.handle.Get(), plain.data(), static_cast<int32_t>(plain.size()), 0) == 0) return 0;
  int32_t error = GetLastMailError();
  return error != 0 ? error : kMailErrorUndefined;
}

// A view over the same bytes, not a copy, so it is valid only while text's storage lives;
// drop.message outlives the queue call that uses it.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The trace lines a dropped message gets, as the SMTP server gives its own.
std::string DropHeader(const DroppedMessage& drop, const std::string& recipient) {
  // The Received line names the file owner's numeric id, e.g. "Received: from local user id 1000",
  // and ends with MailDateTime followed by -0000.
  return "Return-Path: <" + drop.sender + ">\r\n" + "Received: from local user id " + std::to_string(drop.owner) +
         "\r\n\tby " + core::Settings.serverHostName + " (" + core::ServerSoftwareName + ")\r\n\tfor " + recipient +
         "; " + core::MailDateTime() + " -0000\r\n";
}

// kDone means stored or queued; kRefused means the sender is told; kLater means the recipient is
// kept in a rewritten drop file for another try.
enum class Served { kDone, kRefused, kLater };

// One recipient of a dropped message; error says why it was refused.
Served ServeDropRecipient(const DroppedMessage& drop, const std::string& recipient, std::string& error) {
  std::string header = DropHeader(drop, recipient);
  std::string domain = core::DomainOf(recipient);
  int32_t index = DomainNameToIndex(domain.c_str());
  // A hosted domain with a relay target is handled like a foreign one and queued; only a hosted,
  // non-relayed domain is delivered to a mailbox here.
  bool relayed = index >= 0 && !core::GetDomainRelayTo(index).empty();
  if (index >= 0 && !relayed) {
    if (TestRCPT(recipient.c_str()) != 0) {
      error = kNoSuchMailbox + recipient;
      return Served::kRefused;
    }
    // The trace header becomes part of the stored text; a temporary store error leaves the
    // recipient for later, and any other error refuses it.
    int result = StoreInMailbox(recipient, header + drop.message);
    if (result == 0) return Served::kDone;
    error = kCannotStore + std::to_string(result);
    return core::IsTemporaryMailError(result) ? Served::kLater : Served::kRefused;
  }
  // A recipient the queue would not take, or a message above maximumOutboundMessageSize, is
  // refused at once instead of being retried on every pass.
  if (std::string problem = UnqueueableRecipient(recipient); !problem.empty()) {
    error = problem;
    return Served::kRefused;
  }
  if (static_cast<int64_t>(drop.message.size()) > core::Settings.maximumOutboundMessageSize) {
    error = "The message is larger than " + std::to_string(core::Settings.maximumOutboundMessageSize) +
            " bytes, the most this server sends on.";
    return Served::kRefused;
  }
  // Here the header is passed separately from the message; a queue failure counts as passing, so
  // the recipient waits for the next drop pass.
  return QueueMessageFromBuffer(recipient, drop.sender, header, Bytes(drop.message), Signing::kAuthor)
             ? Served::kDone
             : Served::kLater;
}

// A recipient refused for good: its sender is told, as for returned mail.
void ReturnDropped(const DroppedMessage& drop, const std::string& recipient, const std::string& error) {
  // The refusal is always logged; a notice, carrying the trace header, the message and the reason,
  // goes only when there is a sender to send it to.
  Log(kDropRecipientRefused + recipient + ": " + error);
  if (drop.sender.empty()) return;
  SendNotice(drop.sender, ReturnedMailNotice(DropHeader(drop, recipient) + drop.message, error));
}

// Returns the bytes up to the first zero in field, or nullopt when the field holds no zero, so an
// address never runs into the next field; a field starting with zero gives an empty string.
std::optional<std::string> Terminated(std::span<const uint8_t> field) {
  auto end = std::find(field.begin(), field.end(), uint8_t{0});
  if (end == field.end()) return std::nullopt;
  return std::string(field.begin(), end);
}

}  // namespace

std::optional<HandOffRequest> ParseHandOff(std::span<const uint8_t> area, std::string& error) {
  // Checking the size first puts every fixed offset and the message subspan below inside the area.
  if (area.size() < kHandOffAreaSize) {
    error = "hand-off area too small";
    return std::nullopt;
  }
  auto sender = Terminated(area.subspan(kHandOffSenderOffset, kHandOffAddressSize));
  auto recipient = Terminated(area.subspan(kHandOffRecipientOffset, kHandOffAddressSize));
  if (!sender || !recipient) {
    error = "an address is not terminated in its field";
    return std::nullopt;
  }
  // Little-endian: bytes 10 27 00 00 (hex) give 0x2710, which is 10000 bytes.
  uint32_t length = static_cast<uint32_t>(area[kHandOffLengthOffset]) |
                    static_cast<uint32_t>(area[kHandOffLengthOffset + 1]) << 8 |
                    static_cast<uint32_t>(area[kHandOffLengthOffset + 2]) << 16 |
                    static_cast<uint32_t>(area[kHandOffLengthOffset + 3]) << 24;
  // A length of at most kHandOffMaxMessage (63479) keeps 2056 + length within 65535.
  if (length > kHandOffMaxMessage) {
    error = "message length " + std::to_string(length) + " exceeds the area";
    return std::nullopt;
  }
  return HandOffRequest{*sender, *recipient, area.subspan(kHandOffMessageOffset, length)};
}

bool WriteHandOff(std::span<uint8_t> area, std::string_view sender, std::string_view recipient,
                  std::string_view message) {
  // An address must be shorter than its 1024-byte field, which leaves room for the terminating
  // zero.
  if (area.size() < kHandOffAreaSize || sender.size() >= kHandOffAddressSize ||
      recipient.size() >= kHandOffAddressSize || message.size() > kHandOffMaxMessage)
    return false;
  // Both address fields are zeroed together (bytes 4 to 2051), so a shorter address leaves none of
  // the previous address's bytes after its terminator.
  std::fill_n(area.begin() + kHandOffSenderOffset, 2 * kHandOffAddressSize, uint8_t{0});
  std::memcpy(area.data() + kHandOffSenderOffset, sender.data(), sender.size());
  std::memcpy(area.data() + kHandOffRecipientOffset, recipient.data(), recipient.size());
  uint32_t length = static_cast<uint32_t>(message.size());
  // The low byte goes first, matching ParseHandOff: 10000 is written as 10 27 00 00.
  for (int i = 0; i < 4; ++i) area[kHandOffLengthOffset + i] = static_cast<uint8_t>(length >> (8 * i));
  std::memcpy(area.data() + kHandOffMessageOffset, message.data(), message.size());
  return true;
}

bool TakeHandOff(std::span<uint8_t> area) {
  std::string error;
  bool queued = false;
  std::optional<HandOffRequest> request = ParseHandOff(area, error);
  if (!request) {
    Log(kHandOffRefused + error);
  } else if (TestRCPT(request->recipient.c_str()) != 0) {
    queued = QueueMessageFromBuffer(request->recipient, request->sender, {}, request->message, Signing::kAuthor);
    Log(queued ? kHandOffQueued : kHandOffNotQueued + request->recipient);
  } else if (DomainNameToIndex(core::DomainOf(request->recipient).c_str()) == -1) {
    Log(kHandOffNoDomain + request->recipient);
  } else {
    // The message is still in wire form; StoreInMailbox unstuffs it before storing.
    StoreInMailbox(request->recipient, std::string_view(reinterpret_cast<const char*>(request->message.data()),
                                                        request->message.size()));
    Log(kHandOffLocal);
  }
  // Everything after the unused first field is cleared, the length too, so
  // that a stray signal can never hand over the last message again.
  std::memset(area.data() + kHandOffSenderOffset, 0, area.size() - kHandOffSenderOffset);
  return queued;
}

// Files are read only up to the larger of the inbound and outbound limits plus 300 KiB for the
// envelope lines: a larger limit of 26214400 gives 26521600.
bool TakeDrops(const std::string& dir) {
  bool queued = false;
  int64_t largest = std::max(core::Settings.maximumInboundMessageSize, core::Settings.maximumOutboundMessageSize);
  for (DropFile& file : ReadDrops(dir, largest + kDropEnvelopeAllowance)) {
    // A file that could not be opened or decoded is removed after it is logged, so it is not read
    // again on every pass.
    if (!file.message) {
      Log(kDropRefused + file.path + " (" + file.error + ")");
      platform::RemoveFile(file.path);
      continue;
    }
    DroppedMessage& drop = *file.message;
    std::vector<std::string> later;
    // Each recipient is served on its own; any kDone result, stored or queued, makes the result
    // true.
    for (const std::string& recipient : drop.recipients) {
      std::string error;
      Served served = ServeDropRecipient(drop, recipient, error);
      if (served == Served::kRefused) ReturnDropped(drop, recipient, error);
      if (served == Served::kLater) later.push_back(recipient);
      if (served == Served::kDone) {
        queued = true;
        Log(kDropTaken + recipient);
      }
    }
    // Recipients that could not be served now stay in a file of their own,
    // written whole before the old one goes: none is lost, none doubled.
    std::string error;
    // When every recipient is done or refused, nothing is rewritten; when the rewrite fails, the
    // old file stays for the next pass.
    if (!later.empty()) {
      if (!WriteDrop(dir, drop.sender, later, drop.message, error)) {
        Log(kDropKept + file.path + " (" + error + ")");
        continue;
      }
    }
    // This is reached only when no recipient is waiting or the new file for the waiting ones was
    // written.
    platform::RemoveFile(file.path);
  }
  return queued;
}

}  // namespace queue
