// The IMAP command table and the commands of every state: CAPABILITY,
// NOOP, LOGOUT, STARTTLS, LOGIN, AUTHENTICATE PLAIN, ID, ENABLE and
// NAMESPACE; the replies and the log; the store's folder functions in C++
// form.
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "core/Config.h"
#include "core/Log.h"
#include "core/LoginLimits.h"
#include "core/SendQueue.h"
#include "core/TextUtil.h"
#include "core/TlsSettings.h"
#include "imap/Session.h"
#include "mailbox/MailBoxFolders.h"

namespace imap {
namespace {

// Capabilities appends the APPENDLIMIT, STARTTLS and login parts to this base list.
constexpr const char* kCapabilitiesBase =
    "IMAP4rev1 LITERAL+ SASL-IR ID ENABLE IDLE NAMESPACE UIDPLUS MOVE SPECIAL-USE CHILDREN UNSELECT";
constexpr const char* kCapabilityStartTls = " STARTTLS";
constexpr const char* kCapabilityLogin = " AUTH=PLAIN";
constexpr const char* kCapabilityNoLogin = " LOGINDISABLED";
constexpr const char* kCapabilityAppendLimit = " APPENDLIMIT=";

constexpr const char* kOk = "OK";
constexpr const char* kNo = "NO";
constexpr const char* kBad = "BAD";
constexpr const char* kCompleted = " completed";
constexpr const char* kNotNow = "Command not valid in this state";
constexpr const char* kInvalidMessageNumber = "Invalid message number";
constexpr const char* kByeLogout = "* BYE Kest Mail Server logging out\r\n";
constexpr const char* kStartTlsBegin = "Begin TLS negotiation now";
constexpr const char* kStartTlsActive = "TLS is already active";
constexpr const char* kStartTlsUnavailable = "STARTTLS is not offered here";
constexpr const char* kTlsRequired = "[PRIVACYREQUIRED] Log in over TLS only: use STARTTLS first";
constexpr const char* kLoggedIn = "] Logged in";
constexpr const char* kLoginFailed = "[AUTHENTICATIONFAILED] Authentication failed";
constexpr const char* kLoginUnavailable = "[UNAVAILABLE] The mailbox store cannot be reached now, try again later";
constexpr const char* kTooManyFailures = "* BYE Too many failed logins\r\n";
constexpr const char* kLoginRefused = "[UNAVAILABLE] Too many failed logins from this address, try again later";
constexpr const char* kMechanismUnsupported = "Unsupported authentication mechanism";
constexpr const char* kAuthenticateCancelled = "Authentication cancelled";
constexpr const char* kBadBase64 = "Invalid base64 data";
constexpr const char* kAuthenticateChallenge = "+ \r\n";
constexpr const char* kIdResponse = "* ID (\"name\" \"Kest Mail Server\")\r\n";
constexpr const char* kEnabledNothing = "* ENABLED\r\n";
constexpr const char* kNamespace = "* NAMESPACE ((\"\" \".\")) NIL NIL\r\n";

constexpr const char* kLoginLog = "Login: ";
constexpr const char* kLoginFailedLog = "Login failed: ";
constexpr const char* kLoginBadPassword = " (bad password)";
constexpr const char* kLoginNoMailbox = " (no such mailbox)";
constexpr const char* kLoginOtherFailure = " (store error)";
constexpr const char* kMalformedPlain = "(malformed PLAIN response)";
constexpr const char* kOtherIdentity = " (asked to act as another user)";
constexpr const char* kLoginRefusedLog = "Login refused: too many failed logins from this address";
constexpr const char* kService = "IMAP";  // in the guessing limits' log line
constexpr const char* kTooManyFailuresLog = "Too many failed logins... Disconnecting";
constexpr const char* kLogoutLog = "Logout";
constexpr const char* kStartTlsLog = "Inp: STARTTLS";
// Printable keeps at most this many bytes of a logged text.
constexpr size_t kMaxLogged = 100;

// TLS is offered exactly when the core has server TLS settings, whether or not this connection
// uses them.
bool TlsOffered() { return core::ServerTls() != nullptr; }

// With a certificate, names and passwords never cross the wire in clear
// (as POP3 with pop3requiretls).
bool LoginNeedsTls(const ImapConnection& c) { return TlsOffered() && !c.Encrypted(); }

// These are bits, so an entry's allowed states are or'ed together and tested against the session's
// state with one AND.
enum StateMask : unsigned {
  kNotAuthenticated = 1,
  kAuthenticated = 2,
  kSelected = 4,
  kLoggedInStates = kAuthenticated | kSelected,
  kAnyState = 7,
};

unsigned MaskOf(SessionState state) {
  switch (state) {
    case SessionState::kNotAuthenticated:
      return kNotAuthenticated;
    case SessionState::kAuthenticated:
      return kAuthenticated;
    case SessionState::kSelected:
      return kSelected;
    // kLogout and any value outside the enum map to 0, so RunCommand rejects every command in that
    // state.
    case SessionState::kLogout:
      return 0;
  }
  return 0;
}

// One row of the dispatch table: the exact command name, the state bits it is valid in and its
// handler.
struct CommandEntry {
  const char* name;
  unsigned states;
  CommandProcedure procedure;
  bool messageSet = false;  // takes a set of messages (by number unless after UID)
};

// The commands and the states they are valid in; after UID only those the
// parser allows there.
constexpr CommandEntry kCommands[] = {
    {"CAPABILITY", kAnyState, CommandCapability},
    {"NOOP", kAnyState, CommandNoop},
    {"LOGOUT", kAnyState, CommandLogout},
    {"ID", kAnyState, CommandId},
    {"STARTTLS", kNotAuthenticated, CommandStartTls},
    {"LOGIN", kNotAuthenticated, CommandLogin},
    {"AUTHENTICATE", kNotAuthenticated, CommandAuthenticate},
    {"ENABLE", kLoggedInStates, CommandEnable},
    {"NAMESPACE", kLoggedInStates, CommandNamespace},
    {"SELECT", kLoggedInStates, CommandSelect},
    {"EXAMINE", kLoggedInStates, CommandSelect},
    {"CREATE", kLoggedInStates, CommandCreate},
    {"DELETE", kLoggedInStates, CommandDelete},
    {"RENAME", kLoggedInStates, CommandRename},
    {"SUBSCRIBE", kLoggedInStates, CommandSubscribe},
    {"UNSUBSCRIBE", kLoggedInStates, CommandSubscribe},
    {"LIST", kLoggedInStates, CommandList},
    {"LSUB", kLoggedInStates, CommandList},
    {"STATUS", kLoggedInStates, CommandStatus},
    {"APPEND", kLoggedInStates, CommandAppend},
    {"IDLE", kLoggedInStates, CommandIdle},
    {"CHECK", kSelected, CommandCheck},
    {"CLOSE", kSelected, CommandClose},
    {"UNSELECT", kSelected, CommandClose},
    {"EXPUNGE", kSelected, CommandExpunge},
    {"SEARCH", kSelected, CommandSearch},
    {"FETCH", kSelected, CommandFetch, true},
    {"STORE", kSelected, CommandStore, true},
    {"COPY", kSelected, CommandCopy, true},
    {"MOVE", kSelected, CommandCopy, true},
};

// Counts a failed login of the session; the third ends it, after its reply.
void CountFailedLogin(ImapConnection& c) {
  // The pre-increment counts this failure; below kMaxFailedLogins nothing more happens.
  if (++c.failedLogins < kMaxFailedLogins) return;
  // The BYE is queued and flushed before Disconnect, so it goes out ahead of the close.
  Send(c, kTooManyFailures);
  core::FlushSendQueue(c);
  Log(c, kTooManyFailuresLog);
  Disconnect(c);
}

// The store's answer to a login that failed. A wrong password or an
// unknown name counts towards the guessing limits.
void FailedLogin(ImapConnection& c, const std::string& tag, const std::string& user, int32_t error) {
  // Only a bad password or an unknown name is reported to the guessing limits and answered
  // AUTHENTICATIONFAILED. Any other store error is answered UNAVAILABLE, yet it still goes through
  // CountFailedLogin.
  const bool guessed = error == kMailErrorBadPassword || error == kMailErrorNoMailBox;
  const char* why = error == kMailErrorBadPassword ? kLoginBadPassword
                    : error == kMailErrorNoMailBox ? kLoginNoMailbox
                                                   : kLoginOtherFailure;
  Log(c, kLoginFailedLog + Printable(user) + why);
  // The raw user name goes to the limits; only the log line uses Printable.
  if (guessed) core::LoginFailed(kService, c.peerIPv4, user);
  Tagged(c, tag, kNo, guessed ? kLoginFailed : kLoginUnavailable);
  CountFailedLogin(c);
}

// An AUTHENTICATE response that names no password to check.
void UnusableCredentials(ImapConnection& c, const std::string& tag, const std::string& why) {
  Log(c, kLoginFailedLog + why);
  Tagged(c, tag, kNo, kLoginFailed);
  CountFailedLogin(c);
}

// A refusal by the limits also counts against the session, so repeated refused logins end it too.
void RefuseLogin(ImapConnection& c, const std::string& tag) {
  Log(c, kLoginRefusedLog);
  Tagged(c, tag, kNo, kLoginRefused);
  CountFailedLogin(c);
}

void CheckLogin(ImapConnection& c, const std::string& tag, const std::string& user, const std::string& password) {
  const int32_t handle = OpenFolders(user.c_str(), password.c_str(), c.peerIPv4.data(),
                                     static_cast<int32_t>(c.peerIPv4.size()));
  // A handle of 100 or less is taken as a failure, and its cause is read from GetLastMailError.
  if (handle <= 100) return FailedLogin(c, tag, user, GetLastMailError());
  // The limits hear of the success before the session takes the handle and the user.
  core::LoginSucceeded(c.peerIPv4);
  c.mailbox.Reset(handle);
  c.user = user;
  c.state = SessionState::kAuthenticated;
  Log(c, kLoginLog + Printable(user));
  // The state is already kAuthenticated here, so the capabilities in the OK leave out STARTTLS,
  // AUTH=PLAIN and LOGINDISABLED.
  Tagged(c, tag, kOk, "[CAPABILITY " + Capabilities(c) + kLoggedIn);
}

// The guessing limits come first: a login that must wait is checked (and
// answered) only once the wait is over, on the loop's timer, with no
// command read meanwhile; the password of a refused address is never
// looked at.
void Login(ImapConnection& c, const std::string& tag, const std::string& user, const std::string& password) {
  const core::LoginGate gate = core::BeforeLogin(c.peerIPv4, user);
  // The login is checked at once only when there is no wait and no refusal. A refusal with no wait
  // still goes through Defer, with 0 ms.
  if (gate.waitMs == 0 && !gate.refused) return CheckLogin(c, tag, user, password);
  // The tag, user and password are captured by value so they outlive this call; c is captured by
  // reference.
  c.Defer(gate.waitMs, [&c, tag, user, password] {
    // The refusal is asked again after the wait, so a refusal that began during the wait also
    // stops this login.
    if (core::LoginRefusedNow(c.peerIPv4)) return RefuseLogin(c, tag);
    CheckLogin(c, tag, user, password);
  });
}

}  // namespace

// --------------------------------------------------------------- replies

void Send(ImapConnection& c, std::string_view text) { core::QueueSendText(c.sendQueue, text); }

void Tagged(ImapConnection& c, const std::string& tag, std::string_view status, std::string_view text) {
  std::string line;
  // The 4 extra bytes are the two spaces and the CRLF. For example, tag "a1", status "OK" and text
  // "x" give "a1 OK x\r\n".
  line.reserve(tag.size() + status.size() + text.size() + 4);
  line.append(tag).append(" ").append(status).append(" ").append(text).append("\r\n");
  Send(c, line);
}

void Log(const ImapConnection& c, const std::string& text) { core::WriteLog(IMAPLogPrefix(c) + text); }

std::string Printable(std::string_view text) {
  std::string shown;
  // Control bytes and DEL become '?', so a CR or LF in a user name shows as '?'. Bytes above 0x7F
  // are kept as they are.
  for (char ch : text.substr(0, kMaxLogged)) {
    const auto byte = static_cast<unsigned char>(ch);
    shown += byte < 0x20 || byte == 0x7F ? '?' : ch;
  }
  return shown;
}

std::string Capabilities(const ImapConnection& c) {
  std::string capabilities = kCapabilitiesBase;
  // A negative configured maximum is shown as APPENDLIMIT=0.
  capabilities += kCapabilityAppendLimit + std::to_string(std::max(core::Settings.maximumInboundMessageSize, 0));
  // Before login only: STARTTLS appears while TLS can still be started, and AUTH=PLAIN is swapped
  // for LOGINDISABLED while login must wait for TLS.
  if (c.state == SessionState::kNotAuthenticated) {
    if (TlsOffered() && !c.Encrypted()) capabilities += kCapabilityStartTls;
    capabilities += LoginNeedsTls(c) ? kCapabilityNoLogin : kCapabilityLogin;
  }
  return capabilities;
}

void RunCommand(ImapConnection& c, const ParseResult& parsed) {
  // A parse failure carries no command; it is answered BAD with the parser's error, under the tag
  // the parser read.
  if (!parsed.command) return Tagged(c, parsed.tag, kBad, parsed.error);
  const Command& command = parsed.command.value();
  // A linear search with an exact comparison of names; EXAMINE, UNSELECT, MOVE and others share
  // handlers with other entries.
  for (const CommandEntry& entry : kCommands) {
    if (command.name != entry.name) continue;
    // The checkpoint is passed as soon as the entry is found, even when the state check then
    // refuses the command.
    IMAPCheckpoint.Pass(entry.name);
    if (!(MaskOf(c.state) & entry.states)) return Tagged(c, command.tag, kBad, kNotNow);
    // Only plain message numbers are checked against the view here; UID sets are not checked at
    // this point.
    if (entry.messageSet && !command.uid && !c.view->Covers(command.sequence)) {
      return Tagged(c, command.tag, kBad, kInvalidMessageNumber);
    }
    return entry.procedure(c, command);
  }
  Tagged(c, command.tag, kBad, "Unknown command");
}

// ------------------------------------------------------------ any state

void CommandCapability(ImapConnection& c, const Command& command) {
  Send(c, "* CAPABILITY " + Capabilities(c) + "\r\n");
  Complete(c, command, kOk, "CAPABILITY completed");
}

// The reply text is built from command.name, so CHECK, which calls this, answers "CHECK
// completed".
void CommandNoop(ImapConnection& c, const Command& command) { Complete(c, command, kOk, command.name + kCompleted); }

void CommandCheck(ImapConnection& c, const Command& command) { CommandNoop(c, command); }

void CommandLogout(ImapConnection& c, const Command& command) {
  // The BYE goes before the tagged OK, and both are flushed before Disconnect.
  Send(c, kByeLogout);
  Tagged(c, command.tag, kOk, "LOGOUT completed");
  core::FlushSendQueue(c);
  // Only a session that had logged in writes a logout line.
  if (c.state != SessionState::kNotAuthenticated) Log(c, kLogoutLog);
  // With kLogout, MaskOf returns 0, so any command that still reaches RunCommand is rejected.
  c.state = SessionState::kLogout;
  Disconnect(c);
}

void CommandId(ImapConnection& c, const Command& command) {
  Send(c, kIdResponse);
  Complete(c, command, kOk, "ID completed");
}

void CommandEnable(ImapConnection& c, const Command& command) {
  // Nothing is enabled: the reply is an empty ENABLED list, whatever was asked for.
  Send(c, kEnabledNothing);
  Complete(c, command, kOk, "ENABLE completed");
}

void CommandNamespace(ImapConnection& c, const Command& command) {
  // One personal namespace with an empty prefix and "." as the delimiter; the other-users and
  // shared namespaces are NIL.
  Send(c, kNamespace);
  Complete(c, command, kOk, "NAMESPACE completed");
}

// RFC 3501: only before login. The loop throws away whatever the client
// sent after the command and starts TLS once the reply is out.
void CommandStartTls(ImapConnection& c, const Command& command) {
  // STARTTLS is logged before either check, so refused attempts are logged too.
  Log(c, kStartTlsLog);
  if (!TlsOffered()) return Tagged(c, command.tag, kBad, kStartTlsUnavailable);
  if (c.Encrypted()) return Tagged(c, command.tag, kBad, kStartTlsActive);
  Tagged(c, command.tag, kOk, kStartTlsBegin);
  c.StartTlsAfterReply();
  c.framer.Reset();
}

// ----------------------------------------------------------------- login

void CommandLogin(ImapConnection& c, const Command& command) {
  // The handler relies on the parser having supplied LOGIN's two strings.
  if (LoginNeedsTls(c)) return Tagged(c, command.tag, kNo, kTlsRequired);
  Login(c, command.tag, command.strings[0], command.strings[1]);
}

void CommandAuthenticate(ImapConnection& c, const Command& command) {
  // Only PLAIN is accepted, and the mechanism is checked before the TLS rule.
  if (command.atoms[0] != "PLAIN") return Tagged(c, command.tag, kNo, kMechanismUnsupported);
  if (LoginNeedsTls(c)) return Tagged(c, command.tag, kNo, kTlsRequired);
  // The tag is kept while the client's response line is awaited.
  c.authenticateTag = command.tag;
  // With an initial response (SASL-IR), the empty "+ " challenge is skipped and the response is
  // judged at once.
  if (!command.strings.empty()) return AuthenticateResponse(c, command.strings[0]);
  Send(c, kAuthenticateChallenge);
}

// RFC 4616: authorization identity, NUL, user name, NUL, password. An
// authorization identity other than the user's own is refused.
void AuthenticateResponse(ImapConnection& c, const std::string& line) {
  // The saved tag is taken and cleared, so the next line is read as a command again;
  // authenticateTag must be set on entry.
  const std::string tag = *std::exchange(c.authenticateTag, std::nullopt);
  if (line == "*") return Tagged(c, tag, kBad, kAuthenticateCancelled);
  std::string decoded;
  // "=" stands for an empty response and skips decoding. The decoded text then stays empty, finds
  // no NUL, and fails as malformed.
  if (line != "=" && !core::DecodeBase64(line, decoded)) return Tagged(c, tag, kBad, kBadBase64);
  // For example, "\0bob\0pw" gives first 0 and second 4, so the authorization is "", the user
  // "bob" and the password "pw". Any later NULs stay in the password.
  const size_t first = decoded.find('\0');
  const size_t second = first == std::string::npos ? first : decoded.find('\0', first + 1);
  if (second == std::string::npos) return UnusableCredentials(c, tag, kMalformedPlain);
  const std::string authorization = decoded.substr(0, first);
  const std::string user = decoded.substr(first + 1, second - first - 1);
  const std::string password = decoded.substr(second + 1);
  // An empty authorization identity, or one equal to the user name, is accepted.
  if (!authorization.empty() && authorization != user) {
    return UnusableCredentials(c, tag, Printable(user) + kOtherIdentity);
  }
  Login(c, tag, user, password);
}

// ------------------------------------------------------------ the store

namespace folders {

std::vector<std::string> Names(ImapConnection& c, bool subscribed) {
  std::vector<std::string> names;
  int32_t length = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The first call, with no buffer, only asks for the length; a failure here gives an empty
    // list.
    if (GetFolderNames(c.mailbox.Get(), subscribed, nullptr, &length) != 0) return names;
    std::string text(static_cast<size_t>(length), '\0');
    // After a failed fill, up to three attempts are made in all; when none succeeds, an empty list
    // comes back.
    if (GetFolderNames(c.mailbox.Get(), subscribed, text.data(), &length) != 0) continue;  // grew meanwhile
    text.resize(static_cast<size_t>(length));
    // Names are separated by '\n', and each must end with one; text after the last newline is not
    // taken as a name.
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      names.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return names;
  }
  return names;
}

std::optional<std::vector<Listed>> Listing(ImapConnection& c) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int32_t count = GetFolderMessages(c.mailbox.Get(), nullptr, 0);
    if (count < 0) return std::nullopt;
    // Sixteen spare slots absorb messages that arrive between the two calls. For example, a count
    // of 10 gives 26 slots.
    std::vector<FolderMessage> messages(static_cast<size_t>(count) + 16);
    const int32_t got = GetFolderMessages(c.mailbox.Get(), messages.data(), static_cast<int32_t>(messages.size()));
    if (got < 0) return std::nullopt;
    // When every attempt reports more messages than the buffer holds, the result after three
    // attempts is nullopt.
    if (static_cast<size_t>(got) > messages.size()) continue;  // grew meanwhile
    std::vector<Listed> listing;
    listing.reserve(static_cast<size_t>(got));
    for (int32_t i = 0; i < got; ++i) listing.push_back({messages[i].Uid, messages[i].Flags, messages[i].Size});
    return listing;
  }
  return std::nullopt;
}

// One buffer for the thread's reads: made once, never cleared (a
// message's piece is read over whatever was there).
std::span<char> ReadBuffer() {
  constexpr size_t kPiece = 64 * 1024;
  thread_local std::unique_ptr<char[]> buffer(new char[kPiece]);
  return {buffer.get(), kPiece};
}

bool Scan(ImapConnection& c, uint32_t uid, MimeScanner& scanner) {
  const std::span<char> piece = ReadBuffer();
  // Pieces are fed from offset 0 until the scanner reports Done or the store returns 0. A read
  // error returns false without calling Finish.
  for (int64_t offset = 0; !scanner.Done();) {
    const int32_t got = ReadFolderMessage(c.mailbox.Get(), uid, offset, piece.data(), static_cast<int32_t>(piece.size()));
    if (got < 0) return false;
    // A zero read marks the end of the message.
    if (got == 0) break;
    scanner.Feed(std::string_view(piece.data(), static_cast<size_t>(got)));
    offset += got;
  }
  scanner.Finish();
  return true;
}

std::optional<std::string> Read(ImapConnection& c, uint32_t uid, int64_t start, int64_t end) {
  // A range whose end is before its start gives an empty string.
  std::string bytes(static_cast<size_t>(std::max<int64_t>(end - start, 0)), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const int32_t got = ReadFolderMessage(c.mailbox.Get(), uid, start + static_cast<int64_t>(done), bytes.data() + done,
                                          static_cast<int32_t>(bytes.size() - done));
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  // A message shorter than the range ends the loop on a zero read, and the result is cut to what
  // was read. FETCH compares this size with the length it expected.
  bytes.resize(done);
  return bytes;
}

std::string FailureText(int32_t error) {
  switch (error) {
    case kMailErrorNoFolder:
      return "[NONEXISTENT] No such mailbox";
    case kMailErrorFolderExists:
      return "[ALREADYEXISTS] Mailbox already exists";
    case kMailErrorBadFolderName:
      return "[CANNOT] Invalid mailbox name";
    case kMailErrorFolderInUse:
      return "[CANNOT] INBOX and mailboxes that hold mailboxes cannot be deleted";
    case kMailErrorFull:
      return "[OVERQUOTA] Quota exceeded";
    case kMailErrorNoMessage:
      return "[EXPUNGEISSUED] Message no longer exists";
    case kMailErrorLocked:
      return "[UNAVAILABLE] Mailbox busy, try again later";
    // Any error code not listed here is answered as a store failure.
    default:
      return "[SERVERBUG] The mailbox store failed";
  }
}

}  // namespace folders

}  // namespace imap
