#include "queue/Notices.h"

#include <optional>

#include "core/Log.h"
#include "core/MailStore.h"
#include "core/TextUtil.h"
#include "platform/Files.h"
#include "queue/QueueFiles.h"

namespace queue {
namespace {

constexpr char kNoNoticeNullSender[] = "No notice for the null sender; returned mail removed: ";
constexpr char kNoNoticeForNotice[] = "A notice is not answered by a notice; returned mail removed: ";
constexpr char kNoNoticeStored[] = "No notice could be stored for ";
constexpr char kNoNoticeRemoved[] = "; returned mail removed: ";

// Head and rest around the first "from:" (position f counting from 1; 1
// when there is none): head is the first f - 3 characters.
std::pair<std::string_view, std::string_view> Split(std::string_view body) {
  size_t at = core::LowerCase(body).find("from:");
  size_t f = at == std::string::npos ? 1 : at + 1;
  std::string_view head = f < 4 ? std::string_view() : body.substr(0, f - 3);
  return {head, body.substr(f - 1)};
}

std::string Notice(std::string_view body, std::string_view middle) {
  auto [head, rest] = Split(body);
  std::string notice;
  notice.reserve(body.size() + 300);
  notice.append(head).append("\r\n").append(kNoticeFrom).append(middle).append(kCopyFollows).append(kNoticeSeparator);
  notice.append(rest);
  return notice;
}

std::optional<std::string> ReadBody(std::string_view name) {
  std::optional<std::string> path = BodyPathOf(name);
  if (!path) return std::nullopt;
  auto file = platform::File::Open(*path, platform::File::kRead);
  if (!file) return std::nullopt;
  int64_t size = file->Size();
  if (size <= 0) return std::nullopt;
  std::string body(static_cast<size_t>(size), '\0');
  size_t filled = 0;
  while (filled < body.size()) {
    long n = file->ReadAt(body.data() + filled, body.size() - filled, static_cast<int64_t>(filled));
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  body.resize(filled);
  if (body.empty()) return std::nullopt;
  return body;
}

bool Store(const std::string& sender, const std::string& notice) {
  core::OpenedMailBox box = core::OpenMailBoxFor(sender);
  if (!box.handle.Valid()) return false;
  return SendMessage(box.handle.Get(), notice.data(), static_cast<int32_t>(notice.size()), 0) == 0;
}

}  // namespace

std::string TemporaryErrorNotice(std::string_view body, std::string_view errorText) {
  std::string middle = std::string(kTemporarySubject) + kTemporaryIntro + std::string(errorText) + "\r\n" +
                       kTemporaryRetrying;
  return Notice(body, middle);
}

std::string ReturnedMailNotice(std::string_view body, std::string_view lastError) {
  return Notice(body, std::string(kReturnedSubject) + kReturnedIntro + std::string(lastError) + "\r\n");
}

bool IsNotice(std::string_view body) {
  auto [head, rest] = Split(body);
  return rest.starts_with(kNoticeFrom);
}

bool SendTemporaryErrorNotice(std::string_view name, std::string_view errorText) {
  QueueRecord record;
  if (!ReadQueueEntry(name, record)) return false;
  std::optional<std::string> body = ReadBody(name);
  std::string sender = record.Source.Text();
  if (!body || sender.empty() || IsNotice(*body)) return false;
  return Store(sender, TemporaryErrorNotice(*body, errorText));
}

bool ReturnToSender(std::string_view name) {
  QueueRecord record;
  if (!ReadQueueEntry(name, record)) return false;
  std::optional<std::string> body = ReadBody(name);
  if (!body) return false;
  std::string sender = record.Source.Text();
  std::string destination = record.Destination.Text();
  bool stored = false;
  if (sender.empty()) {
    core::WriteLog(MailLogPrefix() + kNoNoticeNullSender + destination);
  } else if (IsNotice(*body)) {
    core::WriteLog(MailLogPrefix() + kNoNoticeForNotice + destination);
  } else if (!(stored = Store(sender, ReturnedMailNotice(*body, record.LastError.Text())))) {
    core::WriteLog(MailLogPrefix() + kNoNoticeStored + sender + kNoNoticeRemoved + destination);
  }
  DeleteQueueEntry(name);
  return stored;
}

}  // namespace queue
