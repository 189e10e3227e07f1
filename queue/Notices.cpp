#include "queue/Notices.h"

#include <algorithm>
#include <optional>
#include <span>

#include "core/Log.h"
#include "core/MailStore.h"
#include "core/TextUtil.h"
#include "core/WireForm.h"
#include "queue/QueueFiles.h"

namespace queue {
namespace {

constexpr char kNoNoticeNullSender[] = "No notice for the null sender; returned mail removed: ";
constexpr char kNoNoticeForNotice[] = "A notice is not answered by a notice; returned mail removed: ";
constexpr char kNoNoticeStored[] = "No notice could be stored for ";
constexpr char kNoNoticeRemoved[] = "; returned mail removed: ";
constexpr char kNoticeQueued[] = "Notice queued for ";
constexpr char kNoTemporaryNotice[] = "No temporary error notice could be stored for ";

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kStoredEnd = "\r\n.\r\n";
constexpr std::string_view kFromField = "from:";
// Trace lines stay in the notice's own header when the original has no
// "From:" line.
constexpr std::string_view kTraceFields[] = {"return-path:", "received:"};

// The header block: up to the blank line that ends it (or all of it).
std::string_view HeaderBlock(std::string_view body) {
  if (body.starts_with(kLineEnd)) return {};
  size_t end = body.find("\r\n\r\n");
  return end == std::string_view::npos ? body : body.substr(0, end + kLineEnd.size());
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && core::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Where the notice's copy of the original starts: at its "From:" header
// line, or, without one, after its leading trace lines. Only the header
// block is looked at: a "from:" in the text is the text.
size_t CopyStart(std::string_view body) {
  std::string_view header = HeaderBlock(body);
  size_t traceEnd = std::string_view::npos;
  bool inTrace = true;
  for (size_t at = 0; at < header.size();) {
    size_t end = header.find(kLineEnd, at);
    end = end == std::string_view::npos ? header.size() : end + kLineEnd.size();
    std::string_view line = header.substr(at, end - at);
    if (StartsWithNoCase(line, kFromField)) return at;
    bool continuation = line.starts_with(' ') || line.starts_with('\t');
    bool trace = std::any_of(std::begin(kTraceFields), std::end(kTraceFields),
                             [&](std::string_view f) { return StartsWithNoCase(line, f); });
    if (inTrace && !continuation && !trace) {
      inTrace = false;
      traceEnd = at;
    }
    at = end;
  }
  return traceEnd == std::string_view::npos ? header.size() : traceEnd;
}

// The queued body without its terminating "." line.
std::string_view WithoutTerminator(std::string_view body) {
  if (body == ".\r\n") return {};
  if (body.ends_with(kStoredEnd)) body.remove_suffix(kStoredEnd.size() - kLineEnd.size());
  return body;
}

std::string Notice(std::string_view body, std::string_view middle) {
  body = WithoutTerminator(body);
  size_t start = CopyStart(body);
  // The head ends without the CR LF of its last line (the notice's own
  // line end follows), as the copy starts a line.
  std::string_view head = start < 2 ? std::string_view() : body.substr(0, start - 2);
  std::string notice;
  notice.reserve(body.size() + 300);
  notice.append(head).append(kLineEnd).append(kNoticeFrom).append(middle).append(kCopyFollows).append(kNoticeSeparator);
  notice.append(body.substr(start));
  return notice;
}

// The notice is in wire form; the store keeps plain text.
bool StoreLocally(const std::string& sender, const std::string& notice) {
  core::OpenedMailBox box = core::OpenMailBoxFor(sender);
  if (!box.handle.Valid()) return false;
  std::string plain = core::DotUnstuffed(notice);
  return SendMessage(box.handle.Get(), plain.data(), static_cast<int32_t>(plain.size()), 0) == 0;
}

}  // namespace

// A sender of a hosted domain gets the notice in its mailbox; any other
// one as mail from the null sender through the queue (RFC 5321 4.5.5), so a
// notice that cannot be delivered is never answered.
bool SendNotice(const std::string& sender, const std::string& notice) {
  if (core::IsHostedDomain(core::DomainOf(sender))) return StoreLocally(sender, notice);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(notice.data()), notice.size());
  if (!QueueMessageFromBuffer(sender, "", {}, bytes)) return false;
  core::WriteLog(MailLogPrefix() + kNoticeQueued + sender);
  return true;
}

std::string TemporaryErrorNotice(std::string_view body, std::string_view errorText) {
  std::string middle = std::string(kTemporarySubject) + kTemporaryIntro + std::string(errorText) + "\r\n" +
                       kTemporaryRetrying;
  return Notice(body, middle);
}

std::string ReturnedMailNotice(std::string_view body, std::string_view lastError) {
  return Notice(body, std::string(kReturnedSubject) + kReturnedIntro + std::string(lastError) + "\r\n");
}

bool IsNotice(std::string_view body) {
  body = WithoutTerminator(body);
  // A notice of a message that began with its "From:" line begins with an
  // empty line.
  if (body.starts_with(kLineEnd) && body.substr(kLineEnd.size()).starts_with(kNoticeFrom)) return true;
  return body.substr(CopyStart(body)).starts_with(kNoticeFrom);
}

bool SendTemporaryErrorNotice(std::string_view name, std::string_view errorText) {
  QueueRecord record;
  if (!ReadQueueEntry(name, record)) return false;
  std::optional<std::string> body = ReadQueueBody(name);
  std::string sender = record.Source.Text();
  if (!body || body->empty() || sender.empty() || IsNotice(*body)) return false;
  if (SendNotice(sender, TemporaryErrorNotice(*body, errorText))) return true;
  core::WriteLog(MailLogPrefix() + kNoTemporaryNotice + sender);
  return false;
}

bool ReturnToSender(std::string_view name) {
  QueueRecord record;
  if (!ReadQueueEntry(name, record)) return false;
  std::optional<std::string> body = ReadQueueBody(name);
  if (!body || body->empty()) return false;
  std::string sender = record.Source.Text();
  std::string destination = record.Destination.Text();
  bool sent = false;
  if (sender.empty()) {
    core::WriteLog(MailLogPrefix() + kNoNoticeNullSender + destination);
  } else if (IsNotice(*body)) {
    core::WriteLog(MailLogPrefix() + kNoNoticeForNotice + destination);
  } else if (!(sent = SendNotice(sender, ReturnedMailNotice(*body, record.LastError.Text())))) {
    core::WriteLog(MailLogPrefix() + kNoNoticeStored + sender + kNoNoticeRemoved + destination);
  }
  DeleteQueueEntry(name);
  return sent;
}

}  // namespace queue
