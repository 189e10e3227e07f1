// TLS and login on the SMTP server, offered only when a certificate is
// configured: the EHLO extension list, STARTTLS, and AUTH PLAIN / LOGIN
// against the mailbox store's passwords (only under TLS).
#include <algorithm>

#include "core/Config.h"
#include "core/Log.h"
#include "core/LoginLimits.h"
#include "core/MailStore.h"
#include "core/TextUtil.h"
#include "core/TlsSettings.h"
#include "smtp/SmtpServer.h"

namespace smtp {
namespace {

// Lines of the EHLO reply after its first. Only the last, 8BITMIME, has a blank after its code
// rather than a dash, which ends the multi-line reply, so it must stay the last line sent.
constexpr const char* kExtStartTls = "250-STARTTLS";
constexpr const char* kExtAuth = "250-AUTH PLAIN LOGIN";
constexpr const char* kExtSize = "250-SIZE ";
constexpr const char* kExt8BitMime = "250 8BITMIME";

constexpr const char* kReadyToStartTls = "220 Ready to start TLS";
constexpr const char* kTlsActive = "503 Bad sequence of commands: TLS already active";
constexpr const char* kNoParameters = "501 Syntax error: no parameters allowed";
constexpr const char* kTlsRequired = "530 Must issue a STARTTLS command first";
constexpr const char* kAlreadyAuthenticated = "503 Bad sequence of commands: already authenticated";
constexpr const char* kAuthInTransaction = "503 Bad sequence of commands: AUTH not allowed during a mail transaction";
constexpr const char* kUnknownMechanism = "504 Unrecognized authentication type";
// Sent when AUTH PLAIN comes without an initial response: the client then sends the whole PLAIN
// response on its own line.
constexpr const char* kEmptyChallenge = "334 ";
constexpr const char* kUserNameChallenge = "334 VXNlcm5hbWU6";  // "Username:"
constexpr const char* kPasswordChallenge = "334 UGFzc3dvcmQ6";  // "Password:"
constexpr const char* kAuthCancelled = "501 Authentication cancelled";
constexpr const char* kBadBase64 = "501 Invalid base64 data";
constexpr const char* kAuthSucceeded = "235 Authentication successful";
constexpr const char* kAuthFailed = "535 Authentication credentials invalid";
// RFC 4954: the address has failed too often; it may try again later.
constexpr const char* kAuthRefused = "454 4.7.0 Temporary authentication failure";
// The refused address is appended to this text.
constexpr const char* kSenderNotOwned = "550 Sender address is not yours: ";

constexpr const char* kStartTlsLog = "Inp: STARTTLS";
constexpr const char* kHiddenResponseLog = "Inp: ****";
constexpr const char* kLoginOkLog = "Login: ";
constexpr const char* kLoginFailedLog = "Login failed: ";
constexpr const char* kLoginBadPassword = " (bad password)";
constexpr const char* kLoginNoMailbox = " (no such mailbox)";
constexpr const char* kLoginMalformed = "(malformed PLAIN response)";
constexpr const char* kLoginRefusedLog = "Login refused: too many failed logins from this address";
constexpr const char* kService = "SMTP";
constexpr const char* kTooManyLoginFailures = "Too many failed logins... Disconnecting";
constexpr const char* kSpoofLog = "Sender refused for login ";

// More failed logins than this end the connection.
constexpr int32_t kMaxLoginFailures = 3;

void Out(TConnectionRecord& c, const char* text) { Reply(c, text); }

void Log(const TConnectionRecord& c, const std::string& text) { core::WriteLog(SMTPLogPrefix(c) + text); }

// Used when a deferred login finds its address refused once the wait is over. The password is
// never checked, but the attempt still counts as a failure, so it can end the connection.
void RefuseLogin(TConnectionRecord& c) {
  Out(c, kAuthRefused);
  Log(c, kLoginRefusedLog);
  CountLoginFailure(c);
}

// On success, the addresses the mailbox may send as are kept in authSenders for SenderAllowed. On
// failure, any error other than a bad password is logged as no such mailbox.
void CheckLogin(TConnectionRecord& c, const std::string& name, const std::string& password) {
  core::MailBoxLogin login = core::CheckMailBoxLogin(name, password);
  if (login.error == 0) {
    core::LoginSucceeded(c.peerIPv4);
    c.authUser = login.address;
    c.authSenders = std::move(login.senders);
    Out(c, kAuthSucceeded);
    Log(c, kLoginOkLog + c.authUser);
    return;
  }
  Out(c, kAuthFailed);
  Log(c, kLoginFailedLog + core::Printable(name) +
             (login.error == kMailErrorBadPassword ? kLoginBadPassword : kLoginNoMailbox));
  core::LoginFailed(kService, c.peerIPv4, name);
  CountLoginFailure(c);
}

// The guessing limits come first: a login that must wait is checked (and
// answered) only once the wait is over, on the loop's timer, and the
// password of a refused address is never looked at.
void Login(TConnectionRecord& c, std::string name, std::string password) {
  // The exchange ends here whatever the gate decides, so the next line is a command again and not
  // another response.
  c.authStep = AuthStep::kNone;
  c.loginName.clear();
  core::LoginGate gate = core::BeforeLogin(c.peerIPv4, name);
  if (gate.waitMs == 0 && !gate.refused) return CheckLogin(c, name, password);
  // The callback owns moved copies of the name and password, because Login's arguments die when it
  // returns. It asks again whether the address is refused, since other failures may have come in
  // during the wait.
  c.Defer(gate.waitMs, [&c, name = std::move(name), password = std::move(password)] {
    if (core::LoginRefusedNow(c.peerIPv4)) return RefuseLogin(c);
    CheckLogin(c, name, password);
  });
}

// PLAIN: authorisation identity, NUL, login name, NUL, password. Acting
// for another identity than one's own is not offered.
void LoginPlain(TConnectionRecord& c, const std::string& response) {
  // Example: "\0alice\0secret" gives first 0 and second 6, so the identity is empty, the name is
  // "alice" and the password is "secret". With fewer than two NULs, second is npos and the
  // response counts as malformed.
  size_t first = response.find('\0');
  size_t second = first == std::string::npos ? first : response.find('\0', first + 1);
  if (second == std::string::npos) {
    c.authStep = AuthStep::kNone;
    Out(c, kAuthFailed);
    Log(c, std::string(kLoginFailedLog) + kLoginMalformed);
    return CountLoginFailure(c);
  }
  std::string identity = response.substr(0, first);
  std::string name = response.substr(first + 1, second - first - 1);
  // An identity that differs from the login name only in letter case is taken as the same
  // identity.
  if (!identity.empty() && !core::EqualsNoCase(identity, name)) {
    c.authStep = AuthStep::kNone;
    Out(c, kAuthFailed);
    Log(c, kLoginFailedLog + core::Printable(name) + " as " + core::Printable(identity));
    return CountLoginFailure(c);
  }
  Login(c, name, response.substr(second + 1));
}

// One base64 response (or "*"): false when the exchange ends here.
bool DecodeResponse(TConnectionRecord& c, const std::string& line, std::string& decoded) {
  // A lone "*" is the client cancelling the exchange (RFC 4954). It is answered, but not counted
  // as a failed login.
  if (line == "*") {
    c.authStep = AuthStep::kNone;
    Out(c, kAuthCancelled);
    return false;
  }
  if (!core::DecodeBase64(line, decoded)) {
    c.authStep = AuthStep::kNone;
    Out(c, kBadBase64);
    return false;
  }
  return true;
}

}  // namespace

bool TlsOffered() { return core::ServerTls() != nullptr; }

void ReplyEhloExtensions(TConnectionRecord& c) {
  // Before TLS only STARTTLS is offered, and after it only AUTH, so never both in one reply.
  Out(c, c.Encrypted() ? kExtAuth : kExtStartTls);
  // A negative configured limit is announced as 0.
  Reply(c, kExtSize + std::to_string(std::max<int32_t>(core::Settings.maximumInboundMessageSize, 0)));
  Out(c, kExt8BitMime);
}

void CountLoginFailure(TConnectionRecord& c) {
  // The count rises before the test. Failures 1 to 3 only return, and the fourth closes the
  // connection.
  if (++c.authFailures <= kMaxLoginFailures) return;
  Log(c, kTooManyLoginFailures);
  CloseConnection(c);
}

std::string SessionProtocol(const TConnectionRecord& c) {
  bool tls = c.Encrypted();
  bool auth = !c.authUser.empty();
  // Example: HELO in plain text without a login gives "SMTP". EHLO under TLS with a login gives
  // "ESMTPSA". HELO under TLS gives "ESMTPS", because TLS alone is enough to leave plain SMTP.
  if (!c.extended && !tls && !auth) return "SMTP";
  return std::string("ESMTP") + (tls ? "S" : "") + (auth ? "A" : "");
}

void CommandStartTls(SmtpThread&, TConnectionRecord& c, const std::string&, const std::string& argument) {
  Log(c, kStartTlsLog);
  if (c.Encrypted()) return Out(c, kTlsActive);
  if (!argument.empty()) return Out(c, kNoParameters);
  // The 220 is queued before TLS is asked for, so the client reads the go-ahead in plain text.
  Out(c, kReadyToStartTls);
  // Back to the state just after the greeting: nothing said before TLS
  // counts after it.
  c.StartTlsAfterReply();
  c.state = csConnected;
  c.heloName.clear();
  c.extended = false;
  c.sender.clear();
  c.nullSender = false;
  c.mailGiven = false;
  c.recipients.clear();
  c.spamScore = 0;
  c.authStep = AuthStep::kNone;
}

void CommandAuth(SmtpThread&, TConnectionRecord& c, const std::string&, const std::string& argument) {
  // The argument splits at its first blank. Example: "PLAIN xyz" gives mechanism "plain" and
  // initial response "xyz", while "LOGIN" alone leaves initial empty.
  size_t blank = argument.find(' ');
  std::string mechanism = core::LowerCase(argument.substr(0, blank));
  std::string initial = blank == std::string::npos ? std::string() : argument.substr(blank + 1);
  // The initial response holds the password: only the mechanism is logged.
  Log(c, "Inp: AUTH " + core::Printable(core::UpperCase(mechanism)) + (initial.empty() ? "" : " ****"));
  if (!c.Encrypted()) return Out(c, kTlsRequired);
  if (!c.authUser.empty()) return Out(c, kAlreadyAuthenticated);
  // A sender, even the null one, means MAIL has begun a transaction.
  if (!c.sender.empty() || c.nullSender) return Out(c, kAuthInTransaction);
  if (mechanism == "plain") {
    c.authStep = AuthStep::kPlainResponse;
    if (initial.empty()) return Out(c, kEmptyChallenge);
    // "=" is how a client sends an empty initial response (RFC 4954). It is passed on as an empty
    // line, which DecodeResponse then handles.
    return ProcessAuthResponse(c, initial == "=" ? std::string() : initial);
  }
  if (mechanism == "login") {
    c.authStep = AuthStep::kLoginUser;
    if (initial.empty()) return Out(c, kUserNameChallenge);
    return ProcessAuthResponse(c, initial);
  }
  Out(c, kUnknownMechanism);
}

void ProcessAuthResponse(TConnectionRecord& c, const std::string& line) {
  // Every step but the user name carries a password or PLAIN credentials, so only asterisks are
  // logged. The user name is logged readably after decoding.
  if (c.authStep != AuthStep::kLoginUser) Log(c, kHiddenResponseLog);
  std::string decoded;
  if (!DecodeResponse(c, line, decoded)) return;
  switch (c.authStep) {
    // Reached when a response arrives with no exchange open. The line has been logged and decoded,
    // but nothing follows.
    case AuthStep::kNone:
      break;
    case AuthStep::kPlainResponse:
      LoginPlain(c, decoded);
      break;
    case AuthStep::kLoginUser:
      Log(c, "Inp: " + core::Printable(decoded));
      c.loginName = decoded;
      c.authStep = AuthStep::kLoginPassword;
      Out(c, kPasswordChallenge);
      break;
    case AuthStep::kLoginPassword:
      Login(c, c.loginName, decoded);
      break;
  }
}

bool SenderAllowed(TConnectionRecord& c, const std::string& address) {
  if (c.authUser.empty()) return true;
  // The address is completed by FullAddress and lowercased, then looked up exactly in the list
  // CheckLogin stored. Without a login, every sender passes.
  std::string sender = core::LowerCase(FullAddress(address));
  if (std::find(c.authSenders.begin(), c.authSenders.end(), sender) != c.authSenders.end()) return true;
  Reply(c, kSenderNotOwned + address);
  Log(c, kSpoofLog + c.authUser + ": " + core::Printable(address));
  return false;
}

}  // namespace smtp
