// Message acceptance: the data of one message goes to a temporary file as it
// arrives; at its end the message is scored, marked, and handed once per
// recipient to the mailbox store or the outbound queue. The reply is sent
// only after every copy is on disk.
#include <algorithm>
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

constexpr const char* kTempFilePrefix = "Moo";
constexpr const char* kEnterMail = "354 Enter Mail with \".\" to end";
constexpr const char* kLocalError = "451 Requested action aborted: local error in processing";
constexpr const char* kCopyingLog = "Copying this message to ";
constexpr const char* kSpamLibraryFailure = ": Exception in GrumetDLL ";
constexpr const char* kDeliveryFailure = "Delivery failed: ";
constexpr std::string_view kTerminator = "\r\n.\r\n";
constexpr size_t kHeaderBufferSize = 4096;
constexpr size_t kLastBytesSize = 100;
constexpr int64_t kSmallestMessage = 6;
constexpr float kSpamThreshold = 1.0f;

// Outcomes of delivery: 0 success, the store's error numbers, and these.
constexpr int kOutcomeNone = 1000;
constexpr int kOutcomeTooBig = 6;
constexpr int kOutcomeEmpty = 7;
constexpr int kOutcomeLocalError = -451;

struct OutcomeReply {
  int outcome;
  const char* text;
};
constexpr OutcomeReply kOutcomeReplies[] = {
    {1, "550 Error - No such mailbox"},
    {3, "552 Error - Past quota"},
    {4, "450 Error - Mailbox locked"},
    {kOutcomeTooBig, "552 Message too big"},
    {kOutcomeEmpty, "554 Error - The message is empty!"},
    {kOutcomeLocalError, kLocalError},
};

void Checkpoint(const char* name) { SMTPCheckpoint = name; }

// Message files are kept for the next message once emptied: creating and
// removing a file for every message costs the file system more than storing
// the message itself. Used by the SMTP thread only.
constexpr size_t kSpareTempFiles = 64;
std::vector<platform::TempFile> spareTempFiles;

std::optional<platform::TempFile> TakeTempFile() {
  if (spareTempFiles.empty()) return platform::TempFile::Create(kTempFilePrefix);
  std::optional<platform::TempFile> file(std::move(spareTempFiles.back()));
  spareTempFiles.pop_back();
  return file;
}

std::string ReplyForOutcome(int outcome, int64_t size) {
  if (outcome == 0) return "250 Message received " + std::to_string(size) + " bytes";
  for (const auto& r : kOutcomeReplies)
    if (r.outcome == outcome) return r.text;
  return "554 Failed Error #" + std::to_string(outcome);
}

std::string ReceivedBlock(const DeliveryJob& j, const std::string& recipient) {
  return "Received: from " + j.peerIPText + " ([" + j.peerIPText + "] helo=" + j.heloName + ")\r\n" +
         "\tby " + core::Settings.serverHostName + " (" + core::ServerSoftwareName + ")\r\n" +
         "\tid 0000\r\n" + "\tfor " + recipient + "; " + core::MailDateTime() + " -0000\r\n";
}

std::string ReturnPath(const DeliveryJob& j) { return "Return-Path: <" + j.sender + ">\r\n"; }

// Reads the message into MessageBuffer, has it scored and, above the
// threshold, adds the two spam lines at the end of its header block.
void ScoreMessage(TConnectionRecord& c, platform::File& file, int64_t size, const std::string& lastBytes) {
  if (size <= 0 || size >= static_cast<int64_t>(kMessageBufferSize)) return;
  if (MessageBuffer.size() < kMessageBufferSize) MessageBuffer.resize(kMessageBufferSize);
  if (file.ReadAt(MessageBuffer.data(), static_cast<size_t>(size), 0) != size) return;
  std::string_view message(reinterpret_cast<const char*>(MessageBuffer.data()), static_cast<size_t>(size));
  message = message.substr(0, message.find('\0'));
  size_t headerEnd = message.find("\r\n\r\n");
  if (headerEnd == std::string_view::npos) return;

  std::string_view header = message.substr(0, headerEnd);
  char headerBuffer[kHeaderBufferSize] = {};
  std::memcpy(headerBuffer, header.data(), std::min(header.size(), kHeaderBufferSize - 1));
  try {
    c.spamScore += static_cast<float>(GetSpamFlag(c.sender.c_str(), headerBuffer, kHeaderBufferSize,
                                                  MessageBuffer.data(), static_cast<int32_t>(size), &c.peer,
                                                  sizeof c.peer, lastBytes.c_str()));
  } catch (const std::exception& e) {
    core::WriteLog(SMTPLogPrefix(c) + kSpamLibraryFailure + e.what());
  }
  if (!(c.spamScore > kSpamThreshold) || core::ContainsNoCase(header, "x-spam-score")) return;

  char score[64];
  std::snprintf(score, sizeof score, "%0.0f", static_cast<double>(c.spamScore));
  // The whole header block is kept, however long: the mark goes after it.
  std::string rewritten(header);
  rewritten += "\r\nX-Spam-Score: " + std::string(score) + "\r\nX-Spam-Flag: YES";
  rewritten += message.substr(headerEnd);
  rewritten += std::string_view(reinterpret_cast<const char*>(MessageBuffer.data()) + message.size(),
                                static_cast<size_t>(size) - message.size());
  if (file.WriteAllAt(rewritten.data(), rewritten.size(), 0)) file.Truncate(static_cast<int64_t>(rewritten.size()));
}

void CopyForSender(const DeliveryJob& j, int32_t senderDomain, int fd, const std::string& received) {
  if (senderDomain < 0) return;
  std::string copyTo = core::GetDomainCopyTo(senderDomain);
  if (copyTo.empty()) return;
  std::string name = core::LocalPartOf(j.sender) + ".sent@" + copyTo;
  core::MailBoxHandle mailbox(OpenMailBox(name.c_str(), nullptr, nullptr, 0));
  if (!mailbox.Valid()) {
    name = core::LocalPartOf(j.sender) + "@" + copyTo;
    mailbox = core::MailBoxHandle(OpenMailBox(name.c_str(), nullptr, nullptr, 0));
  }
  core::WriteLog(SMTPLogPrefix(j.peerIPText) + kCopyingLog + name);
  if (mailbox.Valid()) SendMessageFromHandle(mailbox.Get(), fd, received.c_str());
}

int DeliverLocal(const std::string& address, int fd, const std::string& header) {
  core::MailBoxHandle mailbox(OpenMailBox(address.c_str(), nullptr, nullptr, 0));
  if (!mailbox.Valid()) return GetLastMailError();
  if (SendMessageFromHandle(mailbox.Get(), fd, header.c_str()) < 0) return GetLastMailError();
  return 0;
}

// Hands the message to every recipient. The reply reflects the last recipient
// handled, except that a recipient that could not be served is never hidden
// behind a later success: the first failure is reported then, so the client
// keeps the message instead of believing it delivered.
int DeliverMessage(const DeliveryJob& j, int64_t size) {
  int outcome = kOutcomeNone;
  int firstFailure = 0;
  int fd = j.file->Handle().Fd();
  int32_t senderDomain = DomainNameToIndex(core::DomainOf(j.sender).c_str());
  bool tooBig = size > core::Settings.maximumOutboundMessageSize &&
                (!j.recipients.front().local || j.recipients.size() > 1);
  if (size < kSmallestMessage) return kOutcomeEmpty;
  if (tooBig) return kOutcomeTooBig;

  for (const RecipientNode& r : j.recipients) {
    const std::string& a = r.address;
    std::string received = ReceivedBlock(j, a);
    std::string header = ReturnPath(j) + received;
    if (core::LocalPartOf(a) == "*") {
      outcome = SendMessageToAllFromHandle(senderDomain, fd, header.c_str()) < 0 ? GetLastMailError() : 0;
    } else {
      if (r.local) {
        if (DomainNameToIndex(core::DomainOf(a).c_str()) < 0) continue;
        outcome = DeliverLocal(a, fd, header);
      } else {
        if (a.size() < 3) continue;
        outcome = queue::QueueMessage(fd, a, j.sender, header) ? 0 : kOutcomeLocalError;
      }
      CopyForSender(j, senderDomain, fd, received);
    }
    if (outcome != 0 && firstFailure == 0) firstFailure = outcome;
  }
  return firstFailure != 0 ? firstFailure : outcome;
}

void ReturnTempFile(std::optional<platform::TempFile>& file) {
  if (file && spareTempFiles.size() < kSpareTempFiles && file->Handle().Truncate(0))
    spareTempFiles.push_back(std::move(*file));
  file.reset();
}

void EndMessageData(TConnectionRecord& c, bool tooBig, bool writeFailed, const std::string& lastBytes) {
  platform::File& file = c.tempFile->Handle();
  if (!tooBig && !writeFailed) ScoreMessage(c, file, file.Size(), lastBytes);
  Checkpoint("E5");
  c.state = csReady;
  if (tooBig || writeFailed) {
    Reply(c, ReplyForOutcome(tooBig ? kOutcomeTooBig : kOutcomeLocalError, 0));
    ReturnTempFile(c.tempFile);
    c.recipients.clear();
    core::FlushSendQueue(c);
    return;
  }
  auto job = std::make_unique<DeliveryJob>();
  job->connection = c.id;
  job->sender = c.sender;
  job->heloName = c.heloName;
  job->peerIPText = c.peerIPText;
  job->recipients = std::move(c.recipients);
  job->file = std::move(c.tempFile);
  c.recipients.clear();
  c.tempFile.reset();
  c.delivering = true;
  if (ActiveDeliveryPool) {
    ActiveDeliveryPool->Submit(std::move(job));
  } else {
    DeliverJob(*job);
    FinishDelivery(c, *job);
  }
}

}  // namespace

DeliveryPool* ActiveDeliveryPool = nullptr;

void DeliverJob(DeliveryJob& job) {
  int64_t size = job.file->Handle().Size();
  try {
    job.reply = ReplyForOutcome(DeliverMessage(job, size), size);
  } catch (const std::exception& e) {
    // Copies made before the failure stay; the client is told to try again.
    core::WriteLog(SMTPLogPrefix(job.peerIPText) + kDeliveryFailure + e.what());
    job.reply = kLocalError;
  }
}

void FinishDelivery(TConnectionRecord& c, DeliveryJob& job) {
  c.delivering = false;
  Reply(c, job.reply);
  ReleaseDeliveryJob(job);
  core::FlushSendQueue(c);
}

void ReleaseDeliveryJob(DeliveryJob& job) { ReturnTempFile(job.file); }

void ReturnTempFile(TConnectionRecord& c) { ReturnTempFile(c.tempFile); }

void StartMessageData(TConnectionRecord& c) {
  auto file = TakeTempFile();
  core::WriteLog(SMTPLogPrefix(c) + "Inp: DATA");
  if (!file) {
    Reply(c, kLocalError);
    return;
  }
  c.state = csData;
  c.tempFile = std::move(file);
  c.dataTail = "\r\n";  // the DATA line's end: a lone "." ends an empty message
  c.dataReceived = 0;
  c.dataWriteFailed = false;
  c.dataTooBig = false;
  Reply(c, kEnterMail);
}

// Each chunk is appended while the file is below the inbound limit; past it
// the data is still read to its end and then refused, so the client gets an
// answer. The end is looked for across the chunk boundary, wherever in the
// chunk it lies.
void ProcessMessageData(TConnectionRecord& c, std::string_view chunk) {
  Checkpoint("E1");
  if (!c.tempFile) return;
  platform::File& file = c.tempFile->Handle();
  int64_t stored = file.Size();
  bool tooBig = c.dataTooBig || stored >= core::Settings.maximumInboundMessageSize;
  if (!tooBig) {
    if (!file.WriteAllAt(chunk.data(), chunk.size(), stored)) c.dataWriteFailed = true;
  } else {
    c.dataTooBig = true;
  }
  c.dataReceived += static_cast<int64_t>(chunk.size());

  std::string window = c.dataTail;
  window.append(chunk);
  bool ended = window.find(kTerminator) != std::string::npos;
  std::string lastBytes = window.substr(window.size() - std::min(window.size(), kLastBytesSize));
  c.dataTail = window.substr(window.size() - std::min(window.size(), kTerminator.size() - 1));
  if (ended) EndMessageData(c, c.dataTooBig, c.dataWriteFailed, lastBytes);
}

}  // namespace smtp
