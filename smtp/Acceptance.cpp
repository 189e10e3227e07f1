// Message acceptance: the data of one message goes to a temporary file as it
// arrives; at its end the message is scored, marked, and handed once per
// recipient to the mailbox store or the outbound queue. The reply is sent
// only after every copy is on disk.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/Config.h"
#include "core/Log.h"
#include "core/MailStore.h"
#include "core/TextUtil.h"
#include "queue/QueueFiles.h"
#include "smtp/SmtpServer.h"
#include "spamscore/Grumet.h"

namespace smtp {
namespace {

constexpr const char* kEnterMail = "354 Enter Mail with \".\" to end";
constexpr const char* kLocalError = "451 Requested action aborted: local error in processing";
constexpr const char* kCopyingLog = "Copying this message to ";
constexpr const char* kSpamLibraryFailure = ": Exception in GrumetDLL ";
constexpr const char* kDeliveryFailure = "Delivery failed: ";
constexpr const char* kRecipientFailedLog = "Not delivered to ";
constexpr const char* kBroadcastFailedLog = "Not delivered to every mailbox: ";
constexpr const char* kNoticeLog = "Notice of failed recipients stored for ";
constexpr const char* kTooManyHopsLog = "Refused, more than 100 Received lines (a mail loop?), from ";
constexpr std::string_view kTerminator = "\r\n.\r\n";
constexpr size_t kHeaderBufferSize = 4096;
constexpr size_t kLastBytesSize = 100;
constexpr int64_t kSmallestMessage = 6;
constexpr float kSpamThreshold = 1.0f;

// Outcomes of delivery: 0 success, the store's error numbers, and these.
constexpr int kOutcomeTooBig = 6;
constexpr int kOutcomeEmpty = 7;
constexpr int kOutcomeTooManyHops = 8;
constexpr int kOutcomeLocalError = -451;

struct OutcomeReply {
  int outcome;
  const char* text;
};
constexpr OutcomeReply kOutcomeReplies[] = {
    {kMailErrorNoMailBox, "550 Error - No such mailbox"},
    {kMailErrorFull, "552 Error - Past quota"},
    {kMailErrorLocked, "450 Error - Mailbox locked"},
    {kOutcomeTooBig, "552 Message too big"},
    {kOutcomeEmpty, "554 Error - The message is empty!"},
    {kOutcomeTooManyHops, "554 5.4.6 Too many hops: the message went through more than 100 servers (a mail loop?)"},
    {kOutcomeLocalError, kLocalError},
};

constexpr const char* kNoticeHead =
    "From: Mail Daemon\r\n"
    "Subject: Returned Mail\r\n"
    "\r\n"
    "This message had permanent fatal error for some of its recipients;\r\n"
    "it was delivered to the others.\r\n"
    "\r\n";
constexpr const char* kNoticeTail =
    "\r\n"
    "A copy of the original message follows...\r\n"
    "\r\n"
    "-----------------------------------------\r\n"
    "\r\n";

// A failure that may pass: the client is asked to try again.
bool IsTemporary(int outcome) {
  if (outcome == kOutcomeLocalError) return true;
  if (outcome <= 0 || outcome == kOutcomeTooBig || outcome == kOutcomeEmpty || outcome == kOutcomeTooManyHops)
    return false;
  return core::IsTemporaryMailError(outcome);
}

std::string ReplyForOutcome(int outcome, int64_t size) {
  if (outcome == 0) return "250 Message received " + std::to_string(size) + " bytes";
  for (const auto& r : kOutcomeReplies)
    if (r.outcome == outcome) return r.text;
  if (IsTemporary(outcome)) return kLocalError;
  return "554 Failed Error #" + std::to_string(outcome);
}

// A message that has passed more servers than this is in a loop (RFC 5321
// 6.3): refused, never stored or queued.
constexpr int kMaxReceivedLines = 100;
constexpr size_t kHeaderScanLimit = 1024 * 1024;
constexpr std::string_view kReceivedField = "received:";

// The "Received:" lines of the header block, read up to its blank line.
int CountReceivedLines(int fd) {
  std::string head;
  char chunk[16384];
  int count = 0;
  size_t lineStart = 0;
  while (head.size() < kHeaderScanLimit) {
    long n = platform::ReadAtDescriptor(fd, chunk, sizeof chunk, static_cast<int64_t>(head.size()));
    if (n <= 0) break;
    head.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = head.find("\r\n", lineStart)) != std::string::npos; lineStart = end + 2) {
      std::string_view line(head.data() + lineStart, end - lineStart);
      if (line.empty()) return count;
      if (line.size() >= kReceivedField.size() && core::EqualsNoCase(line.substr(0, kReceivedField.size()), kReceivedField))
        ++count;
    }
  }
  return count;
}

// RFC 5321 4.4 with RFC 3848's protocol names: how the message came (TLS
// and its cipher, the login that sent it), and an id no other message of
// this server shares.
std::string ReceivedBlock(const DeliveryJob& j, const std::string& recipient) {
  std::string block = "Received: from " + j.peerIPText + " ([" + j.peerIPText + "] helo=" + j.heloName + ")\r\n" +
                      "\tby " + core::Settings.serverHostName + " (" + core::ServerSoftwareName + ") with " +
                      j.protocol + (j.tls.empty() ? "" : " (" + j.tls + ")") + "\r\n";
  if (!j.authUser.empty()) block += "\t(authenticated as " + j.authUser + ")\r\n";
  return block + "\tid " + j.id + "\r\n" + "\tfor " + recipient + "; " + core::MailDateTime() + " -0000\r\n";
}

// The time this process first took a message (milliseconds since 1970, in
// hexadecimal), then a count: unique within the process, and across
// restarts, which are seconds apart.
std::string NextMessageId() {
  static const uint64_t start = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  static std::atomic<uint64_t> count{0};
  char id[48];
  std::snprintf(id, sizeof id, "%012llX-%llu", static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(++count));
  return id;
}

std::string ReturnPath(const DeliveryJob& j) { return "Return-Path: <" + j.sender + ">\r\n"; }

// Reads the message into the thread's buffer, has it scored and, above the
// threshold, adds the two spam lines at the end of its header block. False
// when the file could not be rewritten: the message must not go on then.
bool ScoreMessage(SmtpThread& thread, TConnectionRecord& c, platform::File& file, const std::string& lastBytes) {
  int64_t size = file.Size();
  if (size <= 0 || size >= static_cast<int64_t>(kMessageBufferSize)) return true;
  std::vector<uint8_t>& buffer = thread.MessageBuffer();
  if (file.ReadAt(buffer.data(), static_cast<size_t>(size), 0) != size) return true;
  std::string_view whole(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(size));
  std::string_view message = whole.substr(0, whole.find('\0'));
  size_t headerEnd = message.find("\r\n\r\n");
  if (headerEnd == std::string_view::npos) return true;

  std::string_view header = message.substr(0, headerEnd);
  char headerBuffer[kHeaderBufferSize] = {};
  std::memcpy(headerBuffer, header.data(), std::min(header.size(), kHeaderBufferSize - 1));
  try {
    c.spamScore += static_cast<float>(GetSpamFlag(c.sender.c_str(), headerBuffer, kHeaderBufferSize, buffer.data(),
                                                  static_cast<int32_t>(size), &c.peer, sizeof c.peer,
                                                  lastBytes.c_str()));
  } catch (const std::exception& e) {
    core::WriteLog(SMTPLogPrefix(c) + kSpamLibraryFailure + e.what());
  }
  if (!(c.spamScore > kSpamThreshold) || core::ContainsNoCase(header, "x-spam-score")) return true;

  char score[64];
  std::snprintf(score, sizeof score, "%0.0f", static_cast<double>(c.spamScore));
  // The whole header block is kept, however long: the mark goes after it.
  std::string rewritten(header);
  rewritten += "\r\nX-Spam-Score: " + std::string(score) + "\r\nX-Spam-Flag: YES";
  rewritten += whole.substr(headerEnd);
  return file.WriteAllAt(rewritten.data(), rewritten.size(), 0) &&
         file.Truncate(static_cast<int64_t>(rewritten.size()));
}

void CopyForSender(const DeliveryJob& j, int32_t senderDomain, int fd, const std::string& received) {
  if (senderDomain < 0) return;
  std::string copyTo = core::GetDomainCopyTo(senderDomain);
  if (copyTo.empty()) return;
  std::string name = core::LocalPartOf(j.sender) + ".sent@" + copyTo;
  core::OpenedMailBox mailbox = core::OpenMailBoxFor(name);
  if (!mailbox.handle.Valid()) {
    name = core::LocalPartOf(j.sender) + "@" + copyTo;
    mailbox = core::OpenMailBoxFor(name);
  }
  core::WriteLog(SMTPLogPrefix(j.peerIPText) + kCopyingLog + name);
  if (mailbox.handle.Valid()) SendMessageFromHandle(mailbox.handle.Get(), fd, received.c_str());
}

int DeliverLocal(const std::string& address, int fd, const std::string& header) {
  core::OpenedMailBox mailbox = core::OpenMailBoxFor(address);
  if (!mailbox.handle.Valid()) return mailbox.error;
  if (SendMessageFromHandle(mailbox.handle.Get(), fd, header.c_str()) < 0) {
    int32_t error = GetLastMailError();
    return error != 0 ? error : kMailErrorUndefined;
  }
  return 0;
}

// "*": every mailbox of the sender's domain. A mailbox that cannot take the
// message is logged; the recipient as a whole counts as served.
void DeliverToAll(const DeliveryJob& j, int32_t senderDomain, int fd, const std::string& header) {
  for (const std::string& address : core::MailBoxAddressesOf(senderDomain)) {
    int outcome = DeliverLocal(address, fd, header);
    if (outcome != 0)
      core::WriteLog(SMTPLogPrefix(j.peerIPText) + kBroadcastFailedLog + address + ": " +
                     ReplyForOutcome(outcome, 0));
  }
}

int DeliverToRecipient(const DeliveryJob& j, const RecipientNode& r, int32_t senderDomain, int fd) {
  const std::string& a = r.address;
  std::string received = ReceivedBlock(j, a);
  std::string header = ReturnPath(j) + j.authResults + received;
  if (core::LocalPartOf(a) == "*") {
    DeliverToAll(j, senderDomain, fd, header);
    return 0;
  }
  int outcome;
  if (r.local) {
    // The domain may have been removed since RCPT.
    outcome = core::IsHostedDomain(core::DomainOf(a)) ? DeliverLocal(a, fd, header) : kMailErrorNoMailBox;
  } else if (!queue::UnqueueableRecipient(a).empty()) {
    outcome = kMailErrorNoMailBox;  // no address anyone could deliver to
  } else {
    outcome = queue::QueueMessage(fd, a, j.sender, header, j.authorised ? queue::Signing::kAuthor : queue::Signing::kNone)
                  ? 0
                  : kOutcomeLocalError;
  }
  if (outcome == 0) CopyForSender(j, senderDomain, fd, received);
  return outcome;
}

struct RecipientResult {
  std::string address;
  int outcome;
};

// When some recipients have the message and others refused it for good,
// the client is told 250 (a refusal would make it send the message again to
// those who have it) and the sender, when it has a mailbox here, gets a
// notice naming the others.
void StoreNoticeOfFailures(const DeliveryJob& j, const std::vector<RecipientResult>& failed, int fd) {
  if (j.sender.empty()) return;  // never a notice about a notice
  core::OpenedMailBox mailbox = core::OpenMailBoxFor(j.sender);
  if (!mailbox.handle.Valid()) return;
  std::string notice = "Return-Path: <>\r\n" + ReceivedBlock(j, j.sender) + "To: <" + j.sender + ">\r\n" + kNoticeHead;
  for (const RecipientResult& f : failed) notice += "  " + f.address + ": " + ReplyForOutcome(f.outcome, 0) + "\r\n";
  notice += kNoticeTail;
  if (SendMessageFromHandle(mailbox.handle.Get(), fd, notice.c_str()) >= 0)
    core::WriteLog(SMTPLogPrefix(j.peerIPText) + kNoticeLog + j.sender);
}

// Hands the message to every recipient and decides the one reply. Nothing
// is hidden: a recipient that could not be served is logged, a temporary
// failure of any recipient asks the client to try again, and a permanent
// failure of all of them refuses the message.
std::string DeliverMessage(const DeliveryJob& j) {
  int fd = j.file->Handle().Fd();
  int64_t size = j.file->Handle().Size();
  bool tooBig = size > core::Settings.maximumOutboundMessageSize &&
                (!j.recipients.front().local || j.recipients.size() > 1);
  if (size < kSmallestMessage) return ReplyForOutcome(kOutcomeEmpty, size);
  if (tooBig) return ReplyForOutcome(kOutcomeTooBig, size);
  if (CountReceivedLines(fd) > kMaxReceivedLines) {
    core::WriteLog(SMTPLogPrefix(j.peerIPText) + kTooManyHopsLog + j.sender);
    return ReplyForOutcome(kOutcomeTooManyHops, size);
  }

  int32_t senderDomain = DomainNameToIndex(core::DomainOf(j.sender).c_str());
  std::vector<RecipientResult> failed;
  bool anyDelivered = false;
  for (const RecipientNode& r : j.recipients) {
    int outcome = DeliverToRecipient(j, r, senderDomain, fd);
    if (outcome == 0) {
      anyDelivered = true;
      continue;
    }
    failed.push_back({r.address, outcome});
    core::WriteLog(SMTPLogPrefix(j.peerIPText) + kRecipientFailedLog + r.address + ": " +
                   ReplyForOutcome(outcome, size));
  }
  auto temporary = std::find_if(failed.begin(), failed.end(), [](const auto& f) { return IsTemporary(f.outcome); });
  if (temporary != failed.end()) return ReplyForOutcome(temporary->outcome, size);
  if (!anyDelivered) return ReplyForOutcome(failed.front().outcome, size);
  if (!failed.empty()) StoreNoticeOfFailures(j, failed, fd);
  return ReplyForOutcome(0, size);
}

void EndMessageData(SmtpThread& thread, TConnectionRecord& c, const std::string& lastBytes) {
  if (c.dataTooBig || c.dataWriteFailed) {
    SMTPCheckpoint.Pass("E5");
    RefuseMessage(thread, c, ReplyForOutcome(c.dataTooBig ? kOutcomeTooBig : kOutcomeLocalError, 0));
    return;
  }
  // The sender's checks may still wait for DNS: the reply waits with them.
  if (MailAuthService* m = thread.MailAuth(); m && m->AwaitCheck(thread, c, lastBytes)) return;
  AcceptMessage(thread, c, lastBytes, {});
}

}  // namespace

void RefuseMessage(SmtpThread& thread, TConnectionRecord& c, const std::string& reply) {
  if (MailAuthService* m = thread.MailAuth()) m->DropMessage(c);
  c.state = csReady;
  Reply(c, reply);
  thread.ReturnTempFile(c.tempFile);
  c.recipients.clear();
  c.spamScore = 0;
  core::FlushSendQueue(c);
}

void AcceptMessage(SmtpThread& thread, TConnectionRecord& c, const std::string& lastBytes, std::string authResults) {
  platform::File& file = c.tempFile->Handle();
  bool rewritten = ScoreMessage(thread, c, file, lastBytes);
  SMTPCheckpoint.Pass("E5");
  c.state = csReady;
  if (!rewritten) {
    RefuseMessage(thread, c, ReplyForOutcome(kOutcomeLocalError, 0));
    return;
  }
  auto job = std::make_unique<DeliveryJob>();
  job->connection = c.id;
  job->sender = c.sender;
  job->heloName = c.heloName;
  job->peerIPText = c.peerIPText;
  job->protocol = SessionProtocol(c);
  job->tls = c.socket.TlsDescription();
  job->authUser = c.authUser;
  job->id = NextMessageId();
  job->recipients = std::exchange(c.recipients, {});
  job->authorised = ClientAuthorised(c);
  job->authResults = std::move(authResults);
  job->file = std::move(c.tempFile);
  c.tempFile.reset();
  thread.Deliver(c, std::move(job));
}

void DeliverJob(DeliveryJob& job) {
  try {
    job.reply = DeliverMessage(job);
  } catch (const std::exception& e) {
    // Copies made before the failure stay; the client is told to try again.
    core::WriteLog(SMTPLogPrefix(job.peerIPText) + kDeliveryFailure + e.what());
    job.reply = kLocalError;
  }
}

void FinishDelivery(SmtpThread& thread, TConnectionRecord& c, DeliveryJob& job) {
  c.delivering = false;
  c.spamScore = 0;
  Reply(c, job.reply);
  core::FlushSendQueue(c);
  // Emptied for the next message after the client has its answer.
  thread.ReturnTempFile(job.file);
}

void StartMessageData(SmtpThread& thread, TConnectionRecord& c) {
  auto file = thread.TakeTempFile();
  core::WriteLog(SMTPLogPrefix(c) + "Inp: DATA");
  if (!file) {
    Reply(c, kLocalError);
    return;
  }
  c.state = csData;
  c.tempFile = std::move(file);
  c.dataTail = "\r\n";  // the DATA line's end: a lone "." ends an empty message
  c.dataWriteFailed = false;
  c.dataTooBig = false;
  if (MailAuthService* m = thread.MailAuth()) m->StartMessage(c, ClientAuthorised(c));
  Reply(c, kEnterMail);
}

// Each chunk is appended while the file is below the inbound limit; past it
// the data is still read to its end and then refused, so the client gets an
// answer. The end is looked for across the chunk boundary, wherever in the
// chunk it lies, and nothing after it is stored: those bytes are not part of
// the message (and would reach the next server as commands if queued).
void ProcessMessageData(SmtpThread& thread, TConnectionRecord& c, std::string_view chunk) {
  SMTPCheckpoint.Pass("E1");
  if (!c.tempFile) return;
  std::string window = c.dataTail;
  window.append(chunk);
  size_t end = window.find(kTerminator);
  bool ended = end != std::string::npos;
  if (ended) {
    window.resize(end + kTerminator.size());
    chunk = chunk.substr(0, window.size() - c.dataTail.size());
  }

  platform::File& file = c.tempFile->Handle();
  int64_t stored = file.Size();
  if (c.dataTooBig || stored >= core::Settings.maximumInboundMessageSize) {
    c.dataTooBig = true;
  } else if (!file.WriteAllAt(chunk.data(), chunk.size(), stored)) {
    c.dataWriteFailed = true;
  }

  if (MailAuthService* m = thread.MailAuth(); m && !c.dataTooBig) m->MessageData(c, chunk);
  std::string lastBytes = window.substr(window.size() - std::min(window.size(), kLastBytesSize));
  c.dataTail = window.substr(window.size() - std::min(window.size(), kTerminator.size() - 1));
  if (ended) EndMessageData(thread, c, lastBytes);
}

}  // namespace smtp
