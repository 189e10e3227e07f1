// The program: started without arguments it is the parent; with the argument
// "/child_process" it is the child that does all mail work.
#include <cstdio>
#include <cstring>
#include <exception>

#include "core/Child.h"
#include "core/Config.h"
#include "core/Log.h"
#include "core/MailStore.h"
#include "core/Parent.h"
#include "core/StopFlag.h"
#include "imap/ImapServer.h"
#include "mailauth/DkimKeys.h"
#include "mailauth/PublicSuffix.h"
#include "mailauth/Settings.h"
#include "mailbox/MailBox.h"
#include "mailbox/MailBoxAdmin.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "pop3/Pop3Server.h"
#include "queue/MailThread.h"
#include "smtp/SmtpServer.h"
#include "webadmin/WebAdmin.h"

namespace {

constexpr const char* kStoreFailedText =
    "The mailbox store cannot be opened (the reason is on standard error); the child ends.";

constexpr const char* kKeysMadeLog = "DKIM keys made for ";
constexpr const char* kKeysMadeEnd = "; publish them: kestctl dns records ";
constexpr const char* kKeysFailedLog = "DKIM keys could not be made: ";

void Log(const std::string& text) { core::WriteLog(core::LogTimestamp() + " " + text); }

// Mail authentication's settings, the public suffix list, and the signing
// keys beside the store; a hosted domain without keys (one added while no
// kestctl made them) gets its keys now.
void SetUpMailAuthentication() {
  mailauth::SetActiveSettings(mailauth::ParseSettings(core::ActiveConfig()->Lines(), core::WriteLog));
  if (std::string problem = mailauth::LoadPublicSuffixes(); !problem.empty()) Log(problem);
  auto keys = std::make_unique<mailauth::DkimKeyStore>(mailauth::DkimKeyDirectory(mailbox::admin::StoreDirectory()));
  for (int32_t i = 0; i < DomainCount(); ++i) {
    std::string domain = core::DomainNameOf(i);
    if (!mailauth::UsableDomainName(domain) || !keys->SigningOn(domain)) continue;
    std::string error;
    bool made = false;
    if (!keys->EnsureKeys(domain, platform::UnixTime(), error, made))
      Log(kKeysFailedLog + error);
    else if (made)
      Log(kKeysMadeLog + domain + kKeysMadeEnd + domain);
  }
  mailauth::SetActiveKeyStore(std::move(keys));
}

bool IsChild(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], core::kChildArgument) == 0) return true;
  return false;
}

int RunChild(core::StopFlag& stopFlag, const std::string& programPath) {
  try {
    core::ChildSetUp(programPath, GetCaps());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Kest child: %s\n", e.what());
    return 2;
  }
  // Opened now, so that a store that cannot be opened ends the child with a
  // reason instead of refusing all mail; the parent's back-off applies.
  if (DomainCount() < 0) {
    core::ReportChildFailure(kStoreFailedText);
    return 2;
  }
  SetUpMailAuthentication();
  core::ChildServers servers;
  servers.startSMTP = smtp::StartSMTPServer;
  servers.smtp = &smtp::SMTPServerThread;
  servers.startPOP3 = pop3::StartPOP3Server;
  servers.pop3 = &pop3::POP3ServerThread;
  servers.startIMAP = imap::StartIMAPServer;
  servers.imap = &imap::IMAPServerThread;
  servers.startWebAdmin = webadmin::StartWebAdminServer;
  servers.webAdmin = &webadmin::WebAdminServerThread;
  servers.startMailThread = queue::StartMailThread;
  servers.mailThread = &queue::MailThreadSlot;
  return core::ChildMain(stopFlag, servers);
}

}  // namespace

int main(int argc, char** argv) {
  auto stopFlag = core::StopFlag::Open();
  if (!stopFlag) {
    std::fprintf(stderr, "Kest: cannot create the shared stop flag.\n");
    return 1;
  }
  // Only the parent clears the flag, once it knows no other parent of this
  // directory runs; a child never does, so a stop raised while it starts
  // is not lost.
  std::string programPath = platform::ExecutablePath();
  return IsChild(argc, argv) ? RunChild(*stopFlag, programPath) : core::ParentMain(programPath, *stopFlag);
}
