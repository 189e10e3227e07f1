#include "webadmin/Actions.h"

#include "core/Log.h"
#include "core/MailStore.h"
#include "core/TextUtil.h"
#include "platform/Clock.h"
#include "platform/Net.h"
#include "queue/Notices.h"
#include "queue/QueueFiles.h"

namespace webadmin {
namespace {

constexpr const char* kIndexPage = "index.html";
constexpr const char* kDomainCreatedPage = "DomainCreated.html";
constexpr const char* kDomainCreateFailPage = "DomainCreateFail.html";
constexpr const char* kDomainPage = "domain/index.html";
constexpr const char* kDomainDeleteConfirmPage = "domain/domaindeleteconfirm.html";
constexpr const char* kDomainDeleteFailPage = "domain/DomainDeleteFail.html";
constexpr const char* kMailBoxPage = "domain/Account/index.html";
constexpr const char* kQueuePage = "queue.html";
constexpr const char* kQueueSelectPage = "queueselect.html";

constexpr const char* kCreateDomainLog = ": CreateDomain ";
constexpr const char* kCreateMailBoxLog = ": CreateMailBox ";
constexpr const char* kFailedLog = " failed: Error ";
constexpr const char* kDomainLog = ": Domain ";
constexpr const char* kDomainDeletedLog = " deleted.";
constexpr const char* kDomainDeleteFailedLog = " delete failed: Error ";
constexpr const char* kDeletedQueueLog = "Deleted Queue ";
constexpr const char* kDeletedMultipleLog = "Deleted Multiple Messages.";
constexpr const char* kDefaultDomainLog = "Setting Default Domain to ";
constexpr const char* kWebMasterLog = "Setting webmaster acct to ";
constexpr const char* kCopyToLog = "Setting CopyTo for ";
constexpr const char* kRelayToLog = "Setting RelayTo for ";
constexpr const char* kSettingLog = "Setting ";
constexpr const char* kResolveToLog = " to resolve to ";
constexpr const char* kMailBoxSettingsLog = ": Change mailbox settings <";

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kSelectMarker = "del";
constexpr std::string_view kIndexExtension = ".tmi";

void Log(const ActionRequest& r, const std::string& text) { core::WriteLog(r.logPrefix + text); }

int32_t DomainIndexOf(const ActionRequest& r) { return DomainNameToIndex(r.form.DomainName.c_str()); }

std::string SystemError() { return std::to_string(platform::LastSystemError()); }

void BackToMainPage(ActionRequest& r) { r.servePage(kIndexPage); }

void CreateDomainAction(ActionRequest& r) {
  const std::string& name = r.form.DomainName;
  int32_t error = core::CreateHostedDomain(name);
  if (error == 0) {
    Log(r, kCreateDomainLog + name);
    return r.servePage(kDomainCreatedPage);
  }
  r.lastMailBoxError = error;
  Log(r, kCreateDomainLog + name + kFailedLog + SystemError());
  r.servePage(kDomainCreateFailPage);
}

void CreateMailBoxAction(ActionRequest& r) {
  std::string address = r.form.MailBoxName + "@" + r.form.DomainName;
  int32_t error = core::CreateMailBoxIn(DomainIndexOf(r), r.form.MailBoxName);
  if (error == 0) {
    Log(r, kCreateMailBoxLog + address);
  } else {
    r.lastMailBoxError = error;
    Log(r, kCreateMailBoxLog + address + kFailedLog + SystemError());
  }
  r.servePage(kDomainPage);
}

void DeleteDomainAction(ActionRequest& r) { r.servePage(kDomainDeleteConfirmPage); }

void DeleteDomainConfirmAction(ActionRequest& r) {
  const std::string& name = r.form.DomainName;
  int32_t error = core::DeleteHostedDomain(name);
  if (error == 0) {
    Log(r, kDomainLog + name + kDomainDeletedLog);
    return r.servePage(kIndexPage);
  }
  r.lastMailBoxError = error;
  Log(r, kDomainLog + name + kDomainDeleteFailedLog + SystemError());
  r.servePage(kDomainDeleteFailPage);
}

void DeleteMessageAction(ActionRequest& r) {
  queue::DeleteQueueEntry(r.form.QFileName);
  Log(r, kDeletedQueueLog + r.form.QFileName + ".");
  r.servePage(kQueuePage);
}

// Checkboxes named "del" + the index file name select entries, in the raw
// body as received.
void DeleteSelectedMessagesAction(ActionRequest& r) {
  size_t blank = r.rawRequest.find(kBlankLine);
  std::string body = blank == std::string_view::npos
                         ? std::string()
                         : core::LowerCase(r.rawRequest.substr(blank + kBlankLine.size()));
  std::string_view rest = body;
  while (rest.find(kSelectMarker) != std::string_view::npos) {
    size_t amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t extension = item.find(kIndexExtension);
    if (extension == std::string_view::npos || extension < kSelectMarker.size()) continue;
    std::string_view name = item.substr(kSelectMarker.size(), extension + kIndexExtension.size() - kSelectMarker.size());
    queue::DeleteQueueEntry(name);
  }
  Log(r, kDeletedMultipleLog);
  r.servePage(kQueueSelectPage);
}

void DomainSetToDefaultAction(ActionRequest& r) {
  Log(r, kDefaultDomainLog + r.form.DomainName);
  core::SetDefaultDomain(DomainIndexOf(r));
  r.servePage(kIndexPage);
}

void QMessageUpdateAction(ActionRequest& r) {
  queue::QueueRecord record;
  if (queue::ReadQueueEntry(r.form.QFileName, record)) {
    record.Source.Set(r.form.QSource);
    record.Destination.Set(r.form.QDestination);
    double next = 0;
    if (ParseDateTime(r.form.QNextRetry, next)) record.NextRetry = next;
    queue::WriteQueueEntry(r.form.QFileName, record);
  }
  r.servePage(kQueuePage);
}

void SetLastError(const std::string& name, const std::string& text) {
  queue::QueueRecord record;
  if (!queue::ReadQueueEntry(name, record)) return;
  record.LastError.Set(text);
  queue::WriteQueueEntry(name, record);
}

void QMessageReturnAction(ActionRequest& r) {
  SetLastError(r.form.QFileName, r.form.QLastError);
  queue::ReturnToSender(r.form.QFileName);
  r.servePage(kQueuePage);
}

void QMessageWarnAction(ActionRequest& r) {
  SetLastError(r.form.QFileName, r.form.QWarning);
  queue::SendTemporaryErrorNotice(r.form.QFileName, r.form.QWarning);
  r.servePage(kQueuePage);
}

void ReleaseMailAction(ActionRequest& r) {
  queue::ReleaseAllQueueEntries();
  r.servePage(kQueuePage);
}

void SetWebMasterAccountAction(ActionRequest& r) {
  Log(r, kWebMasterLog + r.form.WebMasterAccount);
  core::SetDomainText(DomainIndexOf(r), core::DomainText::kWebMaster, r.form.WebMasterAccount);
  r.servePage(kDomainPage);
}

void SetCopyToAction(ActionRequest& r) {
  core::SetDomainText(DomainIndexOf(r), core::DomainText::kCopyTo, r.form.CopyTo);
  Log(r, kCopyToLog + r.form.DomainName + " to " + r.form.CopyTo + ".");
  r.servePage(kDomainPage);
}

void SetRelayToAction(ActionRequest& r) {
  core::SetDomainText(DomainIndexOf(r), core::DomainText::kRelayTo, r.form.RelayTo);
  Log(r, kRelayToLog + r.form.DomainName + " to " + r.form.RelayTo + ".");
  r.servePage(kDomainPage);
}

void SetResolveToAction(ActionRequest& r) {
  queue::SetQueueEntryResolveTo(r.form.QFileName, r.form.ResolveTo);
  Log(r, kSettingLog + r.form.QFileName + kResolveToLog + r.form.ResolveTo + ".");
  r.servePage(kQueuePage);
}

void UpdateMailBoxAction(ActionRequest& r) {
  int32_t domain = DomainIndexOf(r);
  int32_t index = MailBoxNameToIndex(domain, r.form.MailBoxName.c_str());
  if (index >= 0) core::SetMailBoxTexts(domain, index, r.form.MailBoxPassword, r.form.AliasList);
  Log(r, kMailBoxSettingsLog + r.form.MailBoxName + ">");
  r.servePage(kMailBoxPage);
}

struct ActionEntry {
  std::string_view name;
  void (*run)(ActionRequest&);
};

constexpr ActionEntry kActions[] = {
    {"backtomainpage", BackToMainPage},
    {"createdomain", CreateDomainAction},
    {"createmailbox", CreateMailBoxAction},
    {"deletedomain", DeleteDomainAction},
    {"deletedomainconfirm", DeleteDomainConfirmAction},
    {"deletemessage", DeleteMessageAction},
    {"deleteselectedmessages", DeleteSelectedMessagesAction},
    {"domainsettodefault", DomainSetToDefaultAction},
    {"qmessageupdate", QMessageUpdateAction},
    {"qmessagereturn", QMessageReturnAction},
    {"qmessagewarn", QMessageWarnAction},
    {"releasemail", ReleaseMailAction},
    {"setwebmasteraccount", SetWebMasterAccountAction},
    {"setcopyto", SetCopyToAction},
    {"setrelayto", SetRelayToAction},
    {"setresolveto", SetResolveToAction},
    {"updatemailbox", UpdateMailBoxAction},
};

// Reads an unsigned number of at most maxDigits digits; false when none.
bool ReadNumber(std::string_view& text, size_t maxDigits, int& value) {
  size_t n = 0;
  value = 0;
  while (n < text.size() && n < maxDigits && text[n] >= '0' && text[n] <= '9') value = value * 10 + (text[n++] - '0');
  text.remove_prefix(n);
  return n > 0;
}

bool Skip(std::string_view& text, std::string_view separators) {
  if (text.empty() || separators.find(text.front()) == std::string_view::npos) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

void RunActions(const std::string& action, ActionRequest& request) {
  for (const ActionEntry& entry : kActions) {
    if (entry.name == action) return entry.run(request);
  }
}

bool ParseDateTime(std::string_view text, double& days) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  platform::LocalTime t;
  size_t yearDigits = text.size();
  std::string_view probe = text;
  int year = 0;
  if (!ReadNumber(probe, 4, year)) return false;
  yearDigits = text.size() - probe.size();
  text = probe;
  if (yearDigits == 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (yearDigits != 4) {
    return false;
  }
  t.year = year;
  if (!Skip(text, "/-") || !ReadNumber(text, 2, t.month) || !Skip(text, "/-") || !ReadNumber(text, 2, t.day))
    return false;
  if (Skip(text, " T")) {
    if (!ReadNumber(text, 2, t.hour) || !Skip(text, ":") || !ReadNumber(text, 2, t.minute)) return false;
    if (Skip(text, ":") && !ReadNumber(text, 2, t.second)) return false;
  }
  if (!text.empty()) return false;
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 59)
    return false;
  t.millisecond = 0;
  days = platform::ToDateTime(t);
  return true;
}

}  // namespace webadmin
