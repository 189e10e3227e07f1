/*
 * Runs the web admin's form actions. RunActions finds the posted action name in a fixed table and
 * calls its handler with the ActionRequest, which carries the parsed form, a feedback banner, a
 * status and the callbacks that serve a page or a queue entry. A handler checks the form, changes
 * the mailbox store or a queue entry, often writes a log line, then sets the banner and serves a
 * page. A refusal goes through Refuse, which sets a failed banner and a status before serving.
 * ParseDateTime turns a typed date into the day count that QMessageUpdateAction stores as an
 * entry's next retry.
 */
#include "webadmin/Actions.h"

#include "core/ErrorTexts.h"
#include "core/Log.h"
#include "core/MailStore.h"
#include "core/TextUtil.h"
#include "platform/Clock.h"
#include "platform/Net.h"
#include "queue/Notices.h"
#include "queue/QueueFiles.h"
#include "webadmin/FormChecks.h"

namespace webadmin {
namespace {

// Page names passed to servePage. The one a handler picks decides where the administrator lands,
// after success as after refusal.
constexpr const char* kIndexPage = "index.html";
constexpr const char* kDomainCreatedPage = "DomainCreated.html";
constexpr const char* kDomainCreateFailPage = "DomainCreateFail.html";
constexpr const char* kDomainPage = "domain/index.html";
constexpr const char* kDomainDeleteConfirmPage = "domain/domaindeleteconfirm.html";
constexpr const char* kDomainDeleteFailPage = "domain/DomainDeleteFail.html";
constexpr const char* kMailBoxPage = "domain/Account/index.html";
constexpr const char* kMailBoxDeleteConfirmPage = "domain/Account/mailboxdeleteconfirm.html";
constexpr const char* kQueuePage = "queue.html";
constexpr const char* kQueueSelectPage = "queueselect.html";

// Log lines, after the connection's prefix.
constexpr const char* kCreateDomainLog = ": CreateDomain ";
constexpr const char* kCreateMailBoxLog = ": CreateMailBox ";
constexpr const char* kDeleteMailBoxLog = ": DeleteMailBox ";
// kFailedLog is followed by the last system error number and kRefusedLog by the check's own text.
// Both come after the domain name or address the action was about.
constexpr const char* kFailedLog = " failed: Error ";
constexpr const char* kRefusedLog = " failed: ";
constexpr const char* kDomainLog = ": Domain ";
constexpr const char* kDomainDeletedLog = " deleted.";
constexpr const char* kDomainDeleteFailedLog = " delete failed: Error ";
constexpr const char* kDeletedQueueLog = "Deleted Queue ";
constexpr const char* kDeletedMultipleLog = "Deleted Multiple Messages.";
constexpr const char* kRetryQueueLog = "Retry Queue ";
constexpr const char* kDefaultDomainLog = "Setting Default Domain to ";
constexpr const char* kWebMasterLog = "Setting webmaster acct to ";
constexpr const char* kCopyToLog = "Setting CopyTo for ";
constexpr const char* kRelayToLog = "Setting RelayTo for ";
constexpr const char* kSettingLog = "Setting ";
constexpr const char* kResolveToLog = " to resolve to ";
constexpr const char* kMailBoxSettingsLog = ": Change mailbox settings <";

// Banner texts; the rest of each banner names what the action was about.
constexpr const char* kStoreRefused = "the mailbox store refused: ";
// kNoQueueEntry and kGoneMeanwhile frame an entry name that cannot be read or written back.
// kNotADate and kDateForm frame a next-retry text that does not parse.
constexpr const char* kNoQueueEntry = "no queue entry ";
constexpr const char* kGoneMeanwhile = " (delivered or deleted meanwhile)";
constexpr const char* kNotADate = "not a date: ";
constexpr const char* kDateForm = " (yy/mm/dd hh:mm:ss)";
constexpr const char* kNothingChanged = "Nothing changed.";

// Start of the checkbox field names on the selection page, compared without regard to case, so
// "DEL" followed by an entry name selects that entry too.
constexpr std::string_view kSelectPrefix = "del";

// Puts the request's logPrefix in front, so each line names its connection before the action text.
void Log(const ActionRequest& r, const std::string& text) { core::WriteLog(r.logPrefix + text); }

// Negative when the form's DomainName is not hosted; callers test for an index of zero or more.
int32_t DomainIndexOf(const ActionRequest& r) { return DomainNameToIndex(r.form.DomainName.c_str()); }

// The last system error number as decimal text, added to log lines after a store call fails. The
// banner shows the store's own error text instead.
std::string SystemError() { return std::to_string(platform::LastSystemError()); }

// mailbox@domain from the form fields as they stand; used in banners, log lines and the TestRCPT
// check.
std::string Address(const ActionRequest& r) { return r.form.MailBoxName + "@" + r.form.DomainName; }

std::string StoreReason(int32_t error) { return kStoreRefused + core::MailErrorText(error); }

// "50.0M" for a quota in a banner (the lists align it in a wider field).
std::string QuotaText(int32_t quota) {
  // FormatByteSize pads its text to a field width, and the leading spaces are cut off here.
  std::string text = FormatByteSize(static_cast<uint32_t>(quota));
  // For a text of only spaces, find_first_not_of gives npos, and min with size turns that into an
  // empty substring instead of an out-of-range throw.
  return text.substr(std::min(text.find_first_not_of(' '), text.size()));
}

// Refuses with the page the action would have answered with.
void Refuse(ActionRequest& r, const std::string& why, const char* page, const char* status = kStatusBadRequest) {
  r.feedback.Failed(why);
  // Defaults to bad request. Callers pass not found for a missing domain, mailbox or entry, and
  // conflict when the store refuses.
  r.status = status;
  r.servePage(page);
}

// An action's domain, which must be hosted; false (answered) when not.
bool HostedDomain(ActionRequest& r, int32_t& domain) {
  domain = DomainIndexOf(r);
  if (domain >= 0) return true;
  Refuse(r, "no domain " + r.form.DomainName, kIndexPage, kStatusNotFound);
  return false;
}

// The queue entry an action names, which must be there; false (answered
// 404 with the queue page) when not.
bool ReadEntry(ActionRequest& r, queue::QueueRecord& record) {
  const std::string& name = r.form.QFileName;
  // IsEntryName is tested first, so a form value that is not an entry name never reaches
  // ReadQueueEntry.
  if (queue::IsEntryName(name) && queue::ReadQueueEntry(name, record)) return true;
  Refuse(r, kNoQueueEntry + name + kGoneMeanwhile, kQueuePage, kStatusNotFound);
  return false;
}

// Serves the main page and changes nothing.
void BackToMainPage(ActionRequest& r) { r.servePage(kIndexPage); }

void CreateDomainAction(ActionRequest& r) {
  const std::string& name = r.form.DomainName;
  std::string problem = DomainNameProblem(name);
  // The duplicate test runs only once the name itself passes, so the banner gives a single
  // problem.
  if (problem.empty() && DomainNameToIndex(name.c_str()) >= 0) problem = name + " already exists";
  if (!problem.empty()) {
    Log(r, kCreateDomainLog + name + kRefusedLog + problem);
    return Refuse(r, problem, kDomainCreateFailPage, kStatusConflict);
  }
  // Zero means created; any other value is a store error code, shown through MailErrorText.
  int32_t error = core::CreateHostedDomain(name);
  if (error == 0) {
    Log(r, kCreateDomainLog + name);
    r.feedback.Done("Domain " + name + " created.");
    return r.servePage(kDomainCreatedPage);
  }
  Log(r, kCreateDomainLog + name + kFailedLog + SystemError());
  Refuse(r, StoreReason(error), kDomainCreateFailPage, kStatusConflict);
}

// The new mailbox gets its password and quota at once; when they cannot be
// set, the mailbox is removed again rather than left without a password.
void CreateMailBoxAction(ActionRequest& r) {
  int32_t domain = 0;
  if (!HostedDomain(r, domain)) return;
  const std::string address = Address(r);
  std::string problem = MailBoxNameProblem(r.form.MailBoxName);
  if (problem.empty() && MailBoxNameToIndex(domain, r.form.MailBoxName.c_str()) >= 0)
    problem = "mailbox " + address + " exists";
  // TestRCPT returning 0 means the address already takes mail. The mailbox itself was just found
  // missing, so this is reported as an alias.
  if (problem.empty() && TestRCPT(address.c_str()) == 0) problem = address + " is already an alias of a mailbox";
  if (problem.empty()) problem = MailBoxPasswordProblem(r.form.MailBoxPassword, r.form.MailBoxPasswordAgain, true);
  std::optional<int32_t> quota;
  // ParseQuota fills problem on bad input. quota is dereferenced further down only on paths where
  // problem stayed empty.
  if (problem.empty()) quota = ParseQuota(r.form.MailBoxQuota, problem);
  if (!problem.empty()) {
    Log(r, kCreateMailBoxLog + address + kRefusedLog + problem);
    return Refuse(r, problem, kDomainPage);
  }
  int32_t error = core::CreateMailBoxIn(domain, r.form.MailBoxName);
  if (error == 0) {
    // CreateMailBoxIn gives only an error code, so the new mailbox's index is looked up again. A
    // missing index counts as kMailErrorNoMailBox, which sends it through the removal below.
    int32_t index = MailBoxNameToIndex(domain, r.form.MailBoxName.c_str());
    error = index < 0 ? kMailErrorNoMailBox
                      : core::ChangeMailBoxSettings(domain, index, {r.form.MailBoxPassword, std::nullopt, *quota});
    // Any failure to set the password and quota removes the just-created mailbox, so the store is
    // left as it was before.
    if (error != 0) core::RemoveMailBoxIn(domain, r.form.MailBoxName);
  }
  if (error != 0) {
    Log(r, kCreateMailBoxLog + address + kFailedLog + SystemError());
    return Refuse(r, StoreReason(error), kDomainPage, kStatusConflict);
  }
  Log(r, kCreateMailBoxLog + address);
  r.feedback.Done("Mailbox " + address + " created" +
                  (*quota == 0 ? std::string(" without a quota.") : ", quota " + QuotaText(*quota) + "."));
  r.servePage(kDomainPage);
}

// Only shows the confirmation page; the domain is deleted by deletedomainconfirm.
void DeleteDomainAction(ActionRequest& r) { r.servePage(kDomainDeleteConfirmPage); }

void DeleteDomainConfirmAction(ActionRequest& r) {
  const std::string& name = r.form.DomainName;
  int32_t domain = DomainNameToIndex(name.c_str());
  // The mailbox count is read before deleting so the banner can state it; for example, 1 gives
  // "with its 1 mailbox.".
  int32_t mailboxes = domain >= 0 ? GetMailBoxCount(domain) : 0;
  // An unknown domain takes kMailErrorNoMailBox, so it goes down the failure path and is answered
  // with not found rather than conflict.
  int32_t error = domain < 0 ? kMailErrorNoMailBox : core::DeleteHostedDomain(name);
  if (error == 0) {
    Log(r, kDomainLog + name + kDomainDeletedLog);
    r.feedback.Done("Domain " + name + " deleted with its " + std::to_string(mailboxes) +
                    (mailboxes == 1 ? " mailbox." : " mailboxes."));
    return r.servePage(kIndexPage);
  }
  Log(r, kDomainLog + name + kDomainDeleteFailedLog + SystemError());
  Refuse(r, domain < 0 ? "no domain " + name : StoreReason(error), kDomainDeleteFailPage,
         domain < 0 ? kStatusNotFound : kStatusConflict);
}

// Checks that the mailbox exists before offering the confirmation page.
void DeleteMailBoxAction(ActionRequest& r) {
  int32_t domain = 0;
  if (!HostedDomain(r, domain)) return;
  if (MailBoxNameToIndex(domain, r.form.MailBoxName.c_str()) < 0)
    return Refuse(r, "no mailbox " + Address(r), kDomainPage, kStatusNotFound);
  r.servePage(kMailBoxDeleteConfirmPage);
}

void DeleteMailBoxConfirmAction(ActionRequest& r) {
  int32_t domain = 0;
  if (!HostedDomain(r, domain)) return;
  const std::string address = Address(r);
  // Checked again, because the mailbox may have been removed between the confirmation page and
  // this request.
  if (MailBoxNameToIndex(domain, r.form.MailBoxName.c_str()) < 0)
    return Refuse(r, "no mailbox " + address, kDomainPage, kStatusNotFound);
  int32_t error = core::RemoveMailBoxIn(domain, r.form.MailBoxName);
  if (error != 0) {
    Log(r, kDeleteMailBoxLog + address + kFailedLog + SystemError());
    return Refuse(r, StoreReason(error), kDomainPage, kStatusConflict);
  }
  Log(r, kDeleteMailBoxLog + address);
  r.feedback.Done("Mailbox " + address + " deleted with its messages.");
  r.servePage(kDomainPage);
}

void DeleteMessageAction(ActionRequest& r) {
  queue::QueueRecord record;
  // Reading first means a missing entry is answered with not found instead of logging a deletion.
  if (!ReadEntry(r, record)) return;
  queue::DeleteQueueEntry(r.form.QFileName);
  Log(r, kDeletedQueueLog + r.form.QFileName + ".");
  r.feedback.Done("Queue entry " + r.form.QFileName + " deleted.");
  r.servePage(kQueuePage);
}

// Checkboxes named "del" + an entry's index file name select entries; any
// other field is passed over, and so is a name that is no entry name.
void DeleteSelectedMessagesAction(ActionRequest& r) {
  // The body is split on '&' by hand because the selected field names are not fixed. Only the part
  // before '=' is used, so a checkbox's value does not matter.
  std::string_view rest = r.form.Body();
  int deleted = 0, gone = 0;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    // With no '&' left, the whole rest is taken, and the loop ends after this item.
    rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
    std::string field = core::DecodeFormValue(item.substr(0, item.find('=')));
    // The name must be longer than the prefix, so a field of just "del" selects nothing. For
    // example, "delABC=on" leaves the name "ABC", which must then pass IsEntryName.
    if (field.size() <= kSelectPrefix.size() || !core::EqualsNoCase(field.substr(0, kSelectPrefix.size()), kSelectPrefix))
      continue;
    std::string name = field.substr(kSelectPrefix.size());
    queue::QueueRecord record;
    if (!queue::IsEntryName(name)) continue;
    // A valid name whose entry can no longer be read counts as gone, reported apart from the
    // deleted count.
    if (!queue::ReadQueueEntry(name, record)) {
      ++gone;
      continue;
    }
    queue::DeleteQueueEntry(name);
    ++deleted;
  }
  // Logged before the nothing-selected check, so an empty submission is logged as well.
  Log(r, kDeletedMultipleLog);
  if (deleted == 0 && gone == 0) return Refuse(r, "no entry was selected", kQueueSelectPage);
  r.feedback.Done("Deleted " + std::to_string(deleted) + (deleted == 1 ? " entry" : " entries") +
                  (gone > 0 ? "; " + std::to_string(gone) + " had gone meanwhile." : "."));
  r.servePage(kQueueSelectPage);
}

void DomainSetToDefaultAction(ActionRequest& r) {
  // Logged before the domain is checked, so a request naming an unhosted domain is logged too.
  Log(r, kDefaultDomainLog + r.form.DomainName);
  int32_t domain = 0;
  if (!HostedDomain(r, domain)) return;
  int32_t error = core::SetDefaultDomain(domain);
  if (error != 0) return Refuse(r, StoreReason(error), kIndexPage, kStatusConflict);
  r.feedback.Done(r.form.DomainName + " is now the default domain: bare mailbox names log in there.");
  r.servePage(kIndexPage);
}

// Only the fields the administrator edited are written back: a field that
// still holds what the page showed (QSourceWas, QDestinationWas) keeps the
// record's own bytes, which a browser may not have been able to show.
void QMessageUpdateAction(ActionRequest& r) {
  queue::QueueRecord record;
  if (!ReadEntry(r, record)) return;
  std::string problem;
  // An edit counts only when the value differs both from what the page showed and from the
  // record's text. A field left as shown therefore keeps the record's own bytes.
  bool sourceEdited = r.form.QSource != r.form.QSourceWas && r.form.QSource != record.Source.Text();
  bool destinationEdited =
      r.form.QDestination != r.form.QDestinationWas && r.form.QDestination != record.Destination.Text();
  if (sourceEdited) problem = TextProblem("a sender address", r.form.QSource, kMaxQueueText);
  if (problem.empty() && destinationEdited)
    problem = TextProblem("a recipient address", r.form.QDestination, kMaxQueueText);
  // A recipient counts as edited only when it differs, so clearing it is refused here, while a
  // sender may be cleared.
  if (problem.empty() && destinationEdited && r.form.QDestination.empty()) problem = "enter a recipient address";
  // next starts as the record's value, so an empty QNextRetry writes back the same retry time.
  double next = record.NextRetry;
  bool retryEdited = !r.form.QNextRetry.empty();
  if (problem.empty() && retryEdited && !ParseDateTime(r.form.QNextRetry, next))
    problem = kNotADate + r.form.QNextRetry + kDateForm;
  // Check failures serve the entry's own page again, not one of Refuse's fixed pages.
  if (!problem.empty()) {
    r.feedback.Failed(problem);
    r.status = kStatusBadRequest;
    return r.serveEntry(r.form.QFileName);
  }
  std::string changed;
  // Builds the list of changed parts for the banner, for example "sender, next retry".
  auto note = [&](bool edited, const char* what) {
    if (edited) changed += (changed.empty() ? "" : ", ") + std::string(what);
  };
  note(sourceEdited, "sender");
  note(destinationEdited, "recipient");
  note(retryEdited, "next retry");
  if (changed.empty()) {
    r.feedback.Done(kNothingChanged);
    return r.serveEntry(r.form.QFileName);
  }
  if (sourceEdited) record.Source.Set(r.form.QSource);
  if (destinationEdited) record.Destination.Set(r.form.QDestination);
  // Assigned unconditionally; when the retry was not edited, next still holds the record's value.
  record.NextRetry = next;
  if (!queue::WriteQueueEntry(r.form.QFileName, record))
    return Refuse(r, kNoQueueEntry + r.form.QFileName + kGoneMeanwhile, kQueuePage, kStatusNotFound);
  r.feedback.Done("Saved " + changed + " of " + r.form.QFileName + ".");
  r.serveEntry(r.form.QFileName);
}

// Reads the entry again by name and writes back only LastError. Returns false when the entry
// cannot be read or written.
bool SetLastError(const std::string& name, const std::string& text) {
  queue::QueueRecord record;
  if (!queue::ReadQueueEntry(name, record)) return false;
  record.LastError.Set(text);
  return queue::WriteQueueEntry(name, record);
}

void QMessageReturnAction(ActionRequest& r) {
  queue::QueueRecord record;
  if (!ReadEntry(r, record)) return;
  std::string problem = TextProblem("a failure text", r.form.QLastError, kMaxQueueText);
  if (!problem.empty()) return Refuse(r, problem, kQueuePage);
  // The failure text is written into the entry before ReturnToSender takes the entry by name.
  SetLastError(r.form.QFileName, r.form.QLastError);
  bool stored = queue::ReturnToSender(r.form.QFileName);
  // The sender comes from the record read before the return, since the banner says the entry is
  // removed either way.
  std::string sender = record.Source.Text();
  r.feedback.Done(stored ? "Returned " + r.form.QFileName + " to " + sender + "; the entry is removed."
                         : "Removed " + r.form.QFileName + "; no notice could be stored for " +
                               (sender.empty() ? std::string("the empty sender") : sender) +
                               " (not a mailbox here).");
  r.servePage(kQueuePage);
}

void QMessageWarnAction(ActionRequest& r) {
  queue::QueueRecord record;
  if (!ReadEntry(r, record)) return;
  std::string problem = TextProblem("a warning", r.form.QWarning, kMaxQueueText);
  if (!problem.empty()) return Refuse(r, problem, kQueuePage);
  // The warning text is stored as the entry's LastError before the notice is made; the entry stays
  // queued.
  SetLastError(r.form.QFileName, r.form.QWarning);
  std::string sender = record.Source.Text();
  if (!queue::SendTemporaryErrorNotice(r.form.QFileName, r.form.QWarning))
    return Refuse(r, "no warning could be stored for " + (sender.empty() ? std::string("the empty sender") : sender) +
                         " (not a mailbox here)", kQueuePage, kStatusConflict);
  r.feedback.Done("Delay warning stored for " + sender + "; " + r.form.QFileName + " stays queued.");
  r.servePage(kQueuePage);
}

void QMessageRetryAction(ActionRequest& r) {
  queue::QueueRecord record;
  if (!ReadEntry(r, record)) return;
  // Setting the retry time to now and writing it comes before SignalNewQueueEntry, so the queue
  // sees the new time when signalled.
  record.NextRetry = platform::NowDateTime();
  if (!queue::WriteQueueEntry(r.form.QFileName, record))
    return Refuse(r, kNoQueueEntry + r.form.QFileName + kGoneMeanwhile, kQueuePage, kStatusNotFound);
  queue::SignalNewQueueEntry();
  Log(r, kRetryQueueLog + r.form.QFileName + " now.");
  r.feedback.Done("Queue entry " + r.form.QFileName + " will be tried now.");
  r.servePage(kQueuePage);
}

void ReleaseMailAction(ActionRequest& r) {
  // Touches no single entry, so there is nothing to read, check or log first.
  queue::ReleaseAllQueueEntries();
  r.feedback.Done("Every queue entry will be tried now.");
  r.servePage(kQueuePage);
}

// A domain's text setting: checked, stored, and the store's answer shown.
void SetDomainSetting(ActionRequest& r, core::DomainText field, const std::string& value, const char* what) {
  int32_t domain = 0;
  if (!HostedDomain(r, domain)) return;
  // The value is checked against kMaxSettingText. An empty value passes and is reported as
  // cleared.
  std::string problem = TextProblem(what, value, kMaxSettingText);
  if (!problem.empty()) return Refuse(r, problem, kDomainPage);
  int32_t error = core::SetDomainText(domain, field, value);
  if (error != 0) return Refuse(r, StoreReason(error), kDomainPage, kStatusConflict);
  r.feedback.Done(std::string(what) + " of " + r.form.DomainName +
                  (value.empty() ? std::string(" cleared.") : " set to " + value + "."));
  r.servePage(kDomainPage);
}

void SetWebMasterAccountAction(ActionRequest& r) {
  // Logged before SetDomainSetting checks the domain or the value, so refused requests are logged
  // too.
  Log(r, kWebMasterLog + r.form.WebMasterAccount);
  SetDomainSetting(r, core::DomainText::kWebMaster, r.form.WebMasterAccount, "The webmaster account");
}

void SetCopyToAction(ActionRequest& r) {
  Log(r, kCopyToLog + r.form.DomainName + " to " + r.form.CopyTo + ".");
  SetDomainSetting(r, core::DomainText::kCopyTo, r.form.CopyTo, "Copy to");
}

void SetRelayToAction(ActionRequest& r) {
  Log(r, kRelayToLog + r.form.DomainName + " to " + r.form.RelayTo + ".");
  SetDomainSetting(r, core::DomainText::kRelayTo, r.form.RelayTo, "Relay to");
}

void SetResolveToAction(ActionRequest& r) {
  queue::QueueRecord record;
  if (!ReadEntry(r, record)) return;
  // An empty ResolveTo is taken as a return to the domain's own mail servers, as the banner below
  // says.
  std::string problem = ResolveToProblem(r.form.ResolveTo);
  if (!problem.empty()) return Refuse(r, problem, kQueuePage);
  queue::SetQueueEntryResolveTo(r.form.QFileName, r.form.ResolveTo);
  Log(r, kSettingLog + r.form.QFileName + kResolveToLog + r.form.ResolveTo + ".");
  r.feedback.Done(r.form.ResolveTo.empty() ? r.form.QFileName + " is delivered to its domain's mail servers again."
                                           : r.form.QFileName + " will be delivered to " + r.form.ResolveTo + ".");
  r.servePage(kQueuePage);
}

// The password changes only when one is typed (twice); the quota and the
// alias list as the form holds them.
void UpdateMailBoxAction(ActionRequest& r) {
  // Logged before the domain and mailbox are checked.
  Log(r, kMailBoxSettingsLog + r.form.MailBoxName + ">");
  int32_t domain = 0;
  if (!HostedDomain(r, domain)) return;
  int32_t index = MailBoxNameToIndex(domain, r.form.MailBoxName.c_str());
  if (index < 0) return Refuse(r, "no mailbox " + Address(r), kDomainPage, kStatusNotFound);
  // false here lets the password fields stay empty, which keeps the current password.
  std::string problem = MailBoxPasswordProblem(r.form.MailBoxPassword, r.form.MailBoxPasswordAgain, false);
  if (problem.empty()) problem = AliasListProblem(r.form.AliasList);
  std::optional<int32_t> quota;
  if (problem.empty()) quota = ParseQuota(r.form.MailBoxQuota, problem);
  if (!problem.empty()) return Refuse(r, problem, kMailBoxPage);
  core::MailBoxSettings settings;
  // password is set only when typed, so the store keeps the old one otherwise. The banner tests
  // the same optional.
  if (!r.form.MailBoxPassword.empty()) settings.password = r.form.MailBoxPassword;
  settings.aliases = r.form.AliasList;
  settings.quota = *quota;
  int32_t error = core::ChangeMailBoxSettings(domain, index, settings);
  if (error != 0) return Refuse(r, StoreReason(error), kMailBoxPage, kStatusConflict);
  r.feedback.Done("Saved mailbox " + Address(r) + (settings.password ? ": new password, " : ": ") +
                  (*quota == 0 ? std::string("no quota") : "quota " + QuotaText(*quota)) +
                  (r.form.AliasList.empty() ? std::string(", no aliases.") : ", aliases " + r.form.AliasList + "."));
  r.servePage(kMailBoxPage);
}

// Ties a form action name to its handler.
struct ActionEntry {
  std::string_view name;
  void (*run)(ActionRequest&);
};

// RunActions compares names exactly and with case, so a form's action must be given in lower case
// as listed.
constexpr ActionEntry kActions[] = {
    {"backtomainpage", BackToMainPage},
    {"createdomain", CreateDomainAction},
    {"createmailbox", CreateMailBoxAction},
    {"deletedomain", DeleteDomainAction},
    {"deletedomainconfirm", DeleteDomainConfirmAction},
    {"deletemailbox", DeleteMailBoxAction},
    {"deletemailboxconfirm", DeleteMailBoxConfirmAction},
    {"deletemessage", DeleteMessageAction},
    {"deleteselectedmessages", DeleteSelectedMessagesAction},
    {"domainsettodefault", DomainSetToDefaultAction},
    {"qmessageupdate", QMessageUpdateAction},
    {"qmessagereturn", QMessageReturnAction},
    {"qmessagewarn", QMessageWarnAction},
    {"qmessageretry", QMessageRetryAction},
    {"releasemail", ReleaseMailAction},
    {"setwebmasteraccount", SetWebMasterAccountAction},
    {"setcopyto", SetCopyToAction},
    {"setrelayto", SetRelayToAction},
    {"setresolveto", SetResolveToAction},
    {"updatemailbox", UpdateMailBoxAction},
};

// Reads an unsigned number of at most maxDigits digits; false when none.
bool ReadNumber(std::string_view& text, size_t maxDigits, int& value) {
  // Stops after maxDigits, so "12345" with 4 gives 1234 and leaves "5". With no leading digit,
  // value is 0 and text is unchanged.
  size_t n = 0;
  value = 0;
  while (n < text.size() && n < maxDigits && text[n] >= '0' && text[n] <= '9') value = value * 10 + (text[n++] - '0');
  text.remove_prefix(n);
  return n > 0;
}

// Consumes one character when it is one of separators; false, with text unchanged, otherwise.
bool Skip(std::string_view& text, std::string_view separators) {
  if (text.empty() || separators.find(text.front()) == std::string_view::npos) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

// False when no name matches, and the request is then left unanswered for the caller to handle.
bool RunActions(const std::string& action, ActionRequest& request) {
  for (const ActionEntry& entry : kActions) {
    if (entry.name == action) {
      entry.run(request);
      return true;
    }
  }
  return false;
}

bool ParseDateTime(std::string_view text, double& days) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  platform::LocalTime t;
  size_t yearDigits = text.size();
  std::string_view probe = text;
  int year = 0;
  // The year is read on a copy, so its digit count can be measured before text moves past it.
  if (!ReadNumber(probe, 4, year)) return false;
  yearDigits = text.size() - probe.size();
  text = probe;
  // Two-digit years below 50 fall in the 2000s and the rest in the 1900s: "24" gives 2024 and "87"
  // gives 1987. Three digits are refused.
  if (yearDigits == 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (yearDigits != 4) {
    return false;
  }
  t.year = year;
  // Each separator may be '/' or '-' independently, so "24/05-01" is read like "24/05/01".
  if (!Skip(text, "/-") || !ReadNumber(text, 2, t.month) || !Skip(text, "/-") || !ReadNumber(text, 2, t.day))
    return false;
  // A time follows a space or 'T'. Seconds are optional, so "hh:mm" is accepted, but a ':' with no
  // digits after it is refused.
  if (Skip(text, " T")) {
    if (!ReadNumber(text, 2, t.hour) || !Skip(text, ":") || !ReadNumber(text, 2, t.minute)) return false;
    if (Skip(text, ":") && !ReadNumber(text, 2, t.second)) return false;
  }
  // Anything left after the date and time, such as a trailing letter, refuses the whole text.
  if (!text.empty()) return false;
  // Each field is checked only against its own range, so a day up to 31 is accepted in any month.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 59)
    return false;
  t.millisecond = 0;
  // ToDateTime gives the day count that QMessageUpdateAction stores as the entry's NextRetry.
  days = platform::ToDateTime(t);
  return true;
}

}  // namespace webadmin
