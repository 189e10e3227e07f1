/*
 * Runs an outbound SMTP session for one destination, driven by socket events and ticks rather than
 * blocking calls. Connect takes the next untried candidate, Service and ReadReplies turn socket
 * events into reply lines, TakeReplyLine gathers multi-line replies, and OnReply pops the awaited
 * command off awaiting_ and acts by kReplyTable; since replies are matched by position, awaiting_
 * must list commands in the order sent. Commands gather in commands_ and leave through Flush, and
 * the body streams in pieces through PumpBody. Each carried entry ends at most once, through
 * EndEntry into ended_ for TakeEnded; between entries the owner may Carry another or Quit.
 */
#include "queue/SmtpClient.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/ErrorTexts.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "core/TextUtil.h"
#include "platform/Clock.h"
#include "queue/Notices.h"

namespace queue {
namespace {

// Log texts of the client.
constexpr char kConnecting[] = "Connecting to ";
constexpr char kErrorCreatingSocket[] = "MAIL Error creating socket to ";
constexpr char kConnectFailed[] = "Connection failed to ";
constexpr char kConnectTimedOut[] = "Connection timed out to ";
constexpr char kInp[] = "Inp: ";
constexpr char kOut[] = "Out: ";
constexpr char kDisconnected[] = "Disconnected";
constexpr char kIdleExpired[] = "Idle time expired... Disconnecting";
constexpr char kNextMessage[] = "...Next message";
constexpr char kDataSent[] = "Out: DATA sent (";
constexpr char kDataSentEnd[] = " bytes).";
constexpr char kCouldNotLoad[] = "Could not load message: ";
constexpr char kErrorLoadingMail[] = "Error loading mail #";
constexpr char kTlsStarted[] = "TLS started with ";
constexpr char kTlsFailed[] = "TLS failed with ";
constexpr char kTlsFallback[] = "; trying again in plain text";
constexpr char kTlsNotStarted[] = "TLS could not be started with ";
constexpr char kNotAReply[] = "Not an SMTP reply: ";
constexpr char kLineTooLong[] = "Reply line longer than 2048 characters from ";
constexpr char kOutOfProtocol[] = "Reply out of protocol: ";
constexpr char kOutOfProtocolTo[] = " to ";
constexpr char kNoTlsForLogin[] = "The relay host offers no TLS; the login is never sent in plain text: ";
constexpr char kLoginRefused[] = "Error: The relay host refused the login [Delay]";
constexpr char kTooLarge[] = "Message of ";
constexpr char kTooLargeLimit[] = " bytes is over the limit of ";
constexpr char kTooLargeEnd[] = " bytes of ";
constexpr char kNoAddressLeft[] = "No server took the message";
constexpr char kDelaySuffix[] = " [Delay]";
constexpr char kReturnSuffix[] = " [Returning mail to sender]";
constexpr char kHidden[] = " ********";

// One Receive reads at most this much per read event; incomplete lines wait in input.
constexpr size_t kReceiveSize = 4096;
constexpr size_t kBodyChunk = 64 * 1024;
constexpr uint32_t kBodyLookMs = 1000;  // how often a body on its way is looked at

// What a reply makes the client do.
enum class Act : uint8_t {
  kHello,           // the greeting: EHLO
  kHelloAccepted,   // EHLO or HELO taken: STARTTLS, AUTH or the transaction
  kHelloFallback,   // EHLO refused: HELO, then "EHLO [address]", then QUIT
  kHeloAtOnce,      // 502 to EHLO: HELO at once, a second 502 ends
  kStartTls,        // 220 to STARTTLS: the handshake, then EHLO again
  kPlainText,       // STARTTLS refused: on in plain text (never with a login)
  kLoginStep,       // 334: the next part of the login
  kLoggedIn,        // 235
  kLoginRefused,    // the entry waits: the same login would fail anywhere
  kTransaction,     // NOOP or RSET taken: the entry's MAIL
  kMailTaken,       // RCPT follows (unless it went pipelined)
  kRcptTaken,       // DATA follows (unless it went pipelined)
  kSendBody,        // 354
  kDelivered,       // the final "." taken
  kDelay,           // 4xx to MAIL, RCPT, DATA or the final ".": the entry waits
  kReturn,          // 5xx to MAIL, RCPT, DATA or the final ".": back to its sender
  kServiceClosing,  // 421, to anything: the session ends, the entry goes on elsewhere
  kRefused,         // the session cannot go on: the next address
  kOutOfProtocol,   // no command asks for this reply: a temporary failure
  kClosed,          // the reply to QUIT
};

// 0 cannot be a code or class of a valid reply, since TakeReplyLine only lets 2xx to 5xx through.
constexpr int kAnyReply = 0;
struct ReplyRow {
  Awaited awaited;
  int reply;  // a code (421), a class (2 for 2xx) or kAnyReply
  Act act;
};

// The replies in the order they are looked at; the first row that matches
// the command and the reply decides. A reply no row takes is out of protocol.
constexpr ReplyRow kReplyTable[] = {
    {Awaited::kQuit, kAnyReply, Act::kClosed},
    {Awaited::kGreeting, 421, Act::kServiceClosing},
    {Awaited::kGreeting, 2, Act::kHello},
    {Awaited::kGreeting, 4, Act::kRefused},
    {Awaited::kGreeting, 5, Act::kRefused},
    {Awaited::kEhlo, 2, Act::kHelloAccepted},
    {Awaited::kEhlo, 500, Act::kHelloFallback},
    {Awaited::kEhlo, 501, Act::kHelloFallback},
    {Awaited::kEhlo, 503, Act::kHelloFallback},
    {Awaited::kEhlo, 502, Act::kHeloAtOnce},
    {Awaited::kHelo, 2, Act::kHelloAccepted},
    {Awaited::kHelo, 500, Act::kHelloFallback},
    {Awaited::kHelo, 501, Act::kHelloFallback},
    {Awaited::kHelo, 503, Act::kHelloFallback},
    {Awaited::kHelo, 502, Act::kHeloAtOnce},
    {Awaited::kStartTls, 220, Act::kStartTls},
    {Awaited::kStartTls, 421, Act::kServiceClosing},
    {Awaited::kStartTls, 4, Act::kPlainText},
    {Awaited::kStartTls, 5, Act::kPlainText},
    {Awaited::kAuth, 334, Act::kLoginStep},
    {Awaited::kAuth, 235, Act::kLoggedIn},
    {Awaited::kAuth, 421, Act::kServiceClosing},
    {Awaited::kAuth, 4, Act::kLoginRefused},
    {Awaited::kAuth, 5, Act::kLoginRefused},
    {Awaited::kNoop, 2, Act::kTransaction},
    {Awaited::kRset, 2, Act::kTransaction},
    {Awaited::kMail, 2, Act::kMailTaken},
    {Awaited::kRcpt, 2, Act::kRcptTaken},
    {Awaited::kData, 354, Act::kSendBody},
    {Awaited::kDot, 2, Act::kDelivered},
    {Awaited::kAuth, kAnyReply, Act::kOutOfProtocol},  // 2xx or 3xx other than the above
    {Awaited::kStartTls, kAnyReply, Act::kOutOfProtocol},
    {Awaited::kGreeting, kAnyReply, Act::kOutOfProtocol},
    {Awaited::kEhlo, 421, Act::kServiceClosing},
    {Awaited::kEhlo, 4, Act::kRefused},
    {Awaited::kEhlo, 5, Act::kRefused},
    {Awaited::kHelo, 421, Act::kServiceClosing},
    {Awaited::kHelo, 4, Act::kRefused},
    {Awaited::kHelo, 5, Act::kRefused},
    {Awaited::kNoop, 421, Act::kServiceClosing},
    {Awaited::kNoop, 4, Act::kRefused},
    {Awaited::kNoop, 5, Act::kRefused},
    {Awaited::kRset, 421, Act::kServiceClosing},
    {Awaited::kRset, 4, Act::kRefused},
    {Awaited::kRset, 5, Act::kRefused},
    {Awaited::kMail, 421, Act::kServiceClosing},
    {Awaited::kMail, 4, Act::kDelay},
    {Awaited::kMail, 5, Act::kReturn},
    {Awaited::kRcpt, 421, Act::kServiceClosing},
    {Awaited::kRcpt, 4, Act::kDelay},
    {Awaited::kRcpt, 5, Act::kReturn},
    {Awaited::kData, 421, Act::kServiceClosing},
    {Awaited::kData, 4, Act::kDelay},
    {Awaited::kData, 5, Act::kReturn},
    {Awaited::kDot, 421, Act::kServiceClosing},
    {Awaited::kDot, 4, Act::kDelay},
    {Awaited::kDot, 5, Act::kReturn},
};

// A row matches on its exact code, on the class code / 100, or on any reply, and row order settles
// overlaps: 421 to MAIL hits {kMail, 421} before {kMail, 4}, 452 to MAIL falls to the class row
// and delays, and 250 to DATA matches no row and is out of protocol.
Act ReplyAction(Awaited awaited, int code) {
  for (const ReplyRow& row : kReplyTable)
    if (row.awaited == awaited && (row.reply == kAnyReply || row.reply == code || row.reply == code / 100))
      return row.act;
  return Act::kOutOfProtocol;
}

// The log line of a refusal, by its code.
struct CodeText {
  int code;
  const char* text;
};
constexpr CodeText kRefusalTexts[] = {
    {450, "Delaying Message"},
    {451, "Error in processing "},
    {452, "Error: Insufficient system storage"},
    {500, "Error: Command unrecognized"},
    {501, "Error: Syntax error"},
    {503, "Error: Bad sequence of commands"},
    {504, "Error: Command parameter not implemented"},
    {550, "Error: Mailbox unavailable"},
};
constexpr char kUnprocessable[] = "Unprocessable Error";
constexpr char kServiceNotAvailable[] = "Error: Service not available";
constexpr char kUserNotLocal[] = "Error: User not local <";

// 450 gets its text with no suffix. Other codes start from "Unprocessable Error", 551 names the
// server's text in angle brackets, and the table replaces either for the codes it lists: 452 for
// now gives "Error: Insufficient system storage [Delay]", 554 for good "Unprocessable Error
// [Returning mail to sender]".
std::string RefusalLogText(const std::string& text, int code, bool permanent) {
  if (code == 450) return "Delaying Message";
  std::string line = kUnprocessable;
  if (code == 551) line = kUserNotLocal + text + ">";
  for (const CodeText& t : kRefusalTexts)
    if (t.code == code) line = t.text;
  return line + (permanent ? kReturnSuffix : kDelaySuffix);
}

const char* CommandName(Awaited awaited) {
  switch (awaited) {
    case Awaited::kGreeting: return "the greeting";
    case Awaited::kEhlo: return "EHLO";
    case Awaited::kHelo: return "HELO";
    case Awaited::kStartTls: return "STARTTLS";
    case Awaited::kAuth: return "AUTH";
    case Awaited::kNoop: return "NOOP";
    case Awaited::kRset: return "RSET";
    case Awaited::kMail: return "MAIL";
    case Awaited::kRcpt: return "RCPT";
    case Awaited::kData: return "DATA";
    case Awaited::kDot: return "the end of data";
    case Awaited::kQuit: return "QUIT";
  }
  return "";
}

// The commands of one transaction whose replies may arrive pipelined; the end of data is not one
// of them.
bool IsTransaction(Awaited a) { return a == Awaited::kMail || a == Awaited::kRcpt || a == Awaited::kData; }

void Log(const std::string& text) { core::WriteLog(MailLogPrefix() + text); }

// Peer text in a log line: no control bytes, at most 200 characters.
std::string Printable(std::string_view text) {
  std::string out;
  // Bytes below 0x20 and DEL become '?', and 8-bit bytes pass unchanged.
  for (char c : text.substr(0, 200)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  return out;
}

uint32_t Capped(uint32_t value, uint32_t cap) { return cap == 0 ? value : std::min(value, cap); }

}  // namespace

ClientTimeouts ClientTimeoutsFromEnvironment() {
  ClientTimeouts t;
  const char* value = std::getenv(kClientTimeoutEnvironment);
  int32_t cap = 0;
  // A missing, unreadable or non-positive value leaves the defaults; a value of 5000 lowers every
  // timeout above 5000 ms to 5000 and leaves smaller ones alone.
  if (!value || !core::ParseInt32(value, cap) || cap <= 0) return t;
  uint32_t c = static_cast<uint32_t>(cap);
  for (uint32_t* field : {&t.connect, &t.greeting, &t.hello, &t.mail, &t.rcpt, &t.data, &t.block, &t.dot, &t.reset,
                          &t.quit, &t.session})
    *field = Capped(*field, c);
  return t;
}

// ------------------------------------------------------------------ life

OutboundConnection::OutboundConnection(ClientContext& context, CarriedEntry entry)
    : context_(context),
      destination_(entry.route.Destination),
      candidates_(entry.route.Candidates),
      port_(entry.route.Port),
      implicitTls_(entry.route.ImplicitTls),
      login_(entry.route.Login) {
  entry_ = std::move(entry);
  // Bounding buffered input lets ReadReplies notice a reply line that never ends.
  input.SetBound(kMaxReplyLine);
}

OutboundConnection::~OutboundConnection() {
  if (socket.Valid()) {
    socket.ShutdownBoth();
    socket.Close();
  }
}

void OutboundConnection::Start() { Connect(); }

std::string OutboundConnection::Peer() const { return dns::DottedAddress(address_); }

// Tick differences are read as signed, so wraparound of the tick count does no harm. With
// cappedBySession the deadline never passes the session's end: session timeout 600000, start at
// 1000, now 590000 and ms 60000 give 601000, not 650000.
void OutboundConnection::SetDeadline(uint32_t ms, bool cappedBySession) {
  uint32_t now = platform::TickCount();
  deadlineSet_ = now;
  deadline_ = now + ms;
  sessionCapped_ = cappedBySession;
  uint32_t sessionEnd = sessionStart_ + context_.timeouts.session;
  if (cappedBySession && static_cast<int32_t>(deadline_ - sessionEnd) > 0) deadline_ = sessionEnd;
}

uint32_t OutboundConnection::TimeoutFor(Awaited awaited) const {
  const ClientTimeouts& t = context_.timeouts;
  switch (awaited) {
    case Awaited::kGreeting: return t.greeting;
    case Awaited::kMail: return t.mail;
    case Awaited::kRcpt: return t.rcpt;
    case Awaited::kData: return t.data;
    case Awaited::kDot: return t.dot;
    case Awaited::kNoop:
    case Awaited::kRset: return t.reset;
    case Awaited::kQuit: return t.quit;
    default: return t.hello;
  }
}

uint32_t OutboundConnection::NextDueMs(uint32_t now) const {
  // Closed and idle connections have no timer; an overdue deadline gives 0.
  if (phase_ == Phase::kClosed || phase_ == Phase::kBetween) return platform::kInfinite;
  int32_t left = static_cast<int32_t>(deadline_ - now);
  return left <= 0 ? 0 : static_cast<uint32_t>(left);
}

bool OutboundConnection::Reusable(uint32_t now) const {
  return phase_ == Phase::kBetween && core::TickDistance(now, sessionStart_) < context_.timeouts.session;
}

uint32_t OutboundConnection::BetweenMs(uint32_t now) const {
  return phase_ == Phase::kBetween ? core::TickDistance(now, betweenSince_) : 0;
}

std::vector<EntryEnd> OutboundConnection::TakeEnded() { return std::exchange(ended_, {}); }

// ------------------------------------------------------------------ connecting

void OutboundConnection::Connect() {
  // Loops until a connect is under way or no candidate is left; a failure to create or connect a
  // socket moves straight to the next.
  for (;;) {
    auto next = std::find_if(candidates_.begin(), candidates_.end(), [&](const dns::Address4& a) {
      return !platform::IsZeroAddress(a) && std::find(tried_.begin(), tried_.end(), a) == tried_.end();
    });
    if (next == candidates_.end()) {
      // With none left the entry ends delayed when some server here delayed it, else unanswered,
      // with the last problem as reason.
      if (entry_) EndEntry(delayedHere_ ? Outcome::kDelayed : Outcome::kUnanswered,
                           lastProblem_.empty() ? kNoAddressLeft : lastProblem_);
      Close();
      wants_ = Wants::kEnd;
      return;
    }
    address_ = *next;
    // Marked tried before connecting, so a failure at any later step does not return to it.
    tried_.push_back(address_);
    std::string dotted = Peer();
    Log(kConnecting + dotted);
    socket = platform::Socket::CreateTcp();
    if (!socket.Valid()) {
      lastProblem_ = kErrorCreatingSocket + dotted + core::SocketErrorText(platform::LastSocketError());
      core::WriteLog(lastProblem_);
      continue;
    }
    context_.events->Add(socket, platform::kFdClientMask);
    platform::SocketAddress to;
    to.address = address_;
    to.SetPort(port_);
    if (!socket.Connect(to)) {
      lastProblem_ = kConnectFailed + dotted + " " + core::SocketErrorText(socket.ConnectError());
      Log(lastProblem_);
      socket.Close();
      continue;
    }
    // A fresh session.
    core::FreeSendQueue(sendQueue);
    input.Clear();
    awaiting_.clear();
    extensions_ = {};
    fallbacks_ = 0;
    loginStep_ = 0;
    tlsLogged_ = false;
    replyOpen_ = false;
    reply_ = {};
    phase_ = Phase::kConnecting;
    wants_ = Wants::kNothing;
    sessionStart_ = platform::TickCount();
    SetDeadline(context_.timeouts.connect, false);
    return;
  }
}

void OutboundConnection::Connected() {
  phase_ = Phase::kTalking;
  // Without a TLS context, or when TLS cannot start, the session fails without QUIT and AfterClose
  // moves on.
  if (implicitTls_ && !context_.tls) return SessionFailed(kTlsNotStarted + Peer(), false);
  if (implicitTls_ && !socket.StartTls(*context_.tls)) return SessionFailed(kTlsNotStarted + Peer(), false);
  awaiting_ = {Awaited::kGreeting};
  SetDeadline(context_.timeouts.greeting);
  // The client speaks first in a handshake: a receive sends its hello.
  if (implicitTls_) ReadReplies();
}

// ------------------------------------------------------------------ events

void OutboundConnection::Service(uint32_t found) {
  if (!socket.Valid() || phase_ == Phase::kClosed) return;
  if (phase_ == Phase::kConnecting) {
    if (!(found & (platform::kFdConnect | platform::kFdWrite | platform::kFdRead | platform::kFdClose))) return;
    // A real connect error goes to the next address; kConnectPending without a connect event means
    // the connect is still running.
    if (socket.ConnectError() != 0 && socket.ConnectError() != platform::kConnectPending) {
      lastProblem_ = kConnectFailed + Peer() + " " + core::SocketErrorText(socket.ConnectError());
      Log(lastProblem_);
      return NextAddress();
    }
    if (socket.ConnectError() == platform::kConnectPending && !(found & platform::kFdConnect)) return;
    Connected();
    if (!socket.Valid()) return;
  }
  // Reads come before writes and writes before close, each checked against a socket a handler may
  // have closed.
  if (found & platform::kFdRead) ReadReplies();
  if (socket.Valid() && (found & platform::kFdWrite)) Flush();
  if (socket.Valid() && (found & platform::kFdClose)) {
    if (socket.IsTls() && !socket.TlsHandshakeDone()) return FallBackToPlain();  // the peer gave up in the handshake
    Log(kDisconnected);
    // A close while quitting is the expected end of the session; any other close fails it without
    // QUIT.
    if (phase_ == Phase::kQuitting) {
      Close();
      return AfterClose();
    }
    SessionFailed("The connection to " + Peer() + " was closed", false);
  }
}

void OutboundConnection::ReadReplies() {
  char buffer[kReceiveSize];
  long received = socket.Receive(buffer, sizeof buffer);
  // During a TLS handshake a closed connection or a real receive error means the handshake failed,
  // and FallBackToPlain takes over.
  if (socket.IsTls() && !socket.TlsHandshakeDone() &&
      (received == 0 || (received < 0 && platform::LastSocketError() != platform::kWouldBlock)))
    return FallBackToPlain();
  // The handshake advances inside Receive, so its completion is looked for after each one.
  AnnounceTls();
  if (received <= 0) return;
  input.Append(std::string_view(buffer, static_cast<size_t>(received)));
  // Complete lines are taken while the session lasts; a line that ended it stops the loop.
  while (socket.Valid() && phase_ != Phase::kClosed) {
    std::optional<std::string> line = input.TakeRawLine();
    if (!line) break;
    if (!TakeReplyLine(*line)) return;
  }
  // Input still over the bound after every complete line was taken means one line without an end
  // has outgrown it.
  if (socket.Valid() && input.OverBound()) {
    Log(kLineTooLong + Peer());
    SessionFailed(kLineTooLong + Peer(), false);
  }
}

// One line of a reply; the reply is acted on at its last line. False when
// the line ended the session.
bool OutboundConnection::TakeReplyLine(const std::string& line) {
  // A reply line is three digits, the first 2 to 5, then nothing, a space or a hyphen: "250", "250
  // OK" and "250-SIZE" pass, "150 x" and "25O" do not.
  bool valid = line.size() >= 3 && line[0] >= '2' && line[0] <= '5' && std::isdigit(static_cast<unsigned char>(line[1])) &&
               std::isdigit(static_cast<unsigned char>(line[2])) && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
  if (!valid) {
    std::string problem = kNotAReply + Printable(line) + " (from " + Peer() + ")";
    Log(problem);
    SessionFailed(problem, false);
    return false;
  }
  int code = std::atoi(line.substr(0, 3).c_str());
  std::string text = line.size() > 4 ? line.substr(4) : std::string();
  bool more = line.size() > 3 && line[3] == '-';
  // Lines after the first of a positive EHLO or HELO reply are extensions; replyLines_ counts the
  // lines of the reply in progress.
  if (!awaiting_.empty() && (awaiting_.front() == Awaited::kEhlo || awaiting_.front() == Awaited::kHelo) &&
      code / 100 == 2 && replyLines_ > 0) {
    // An extension of the EHLO reply (every line but the first).
    std::string word = core::UpperCase(text.substr(0, text.find(' ')));
    std::string rest = text.find(' ') == std::string::npos ? std::string() : core::UpperCase(text.substr(text.find(' ') + 1));
    if (word == "STARTTLS") extensions_.startTls = true;
    if (word == "PIPELINING") extensions_.pipelining = true;
    if (word == "8BITMIME") extensions_.eightBitMime = true;
    if (word == "SIZE") {
      extensions_.sizeAnnounced = true;
      int32_t limit = 0;
      // "SIZE" alone or "SIZE 0" announces the keyword but sets no limit.
      if (core::ParseInt32(rest, limit) && limit > 0) extensions_.size = limit;
    }
    if (word == "AUTH") {
      // Mechanisms are found by substring in the upper-cased rest, so "AUTH LOGIN PLAIN" sets
      // both; a later AUTH line overwrites an earlier one.
      extensions_.authPlain = rest.find("PLAIN") != std::string::npos;
      extensions_.authLogin = rest.find("LOGIN") != std::string::npos;
    }
  }
  ++replyLines_;
  if (reply_.text.size() < kMaxReplyText) {
    if (!reply_.text.empty()) reply_.text += ' ';
    reply_.text += Printable(text);
    if (reply_.text.size() > kMaxReplyText) reply_.text.resize(kMaxReplyText);
  }
  if (more) return true;
  // The code comes from the last line, and lastLine keeps only that line's text, which
  // RefusalLogText uses for 551.
  reply_.code = code;
  reply_.lastLine = text;
  // reply_ is emptied before OnReply, so a handler that starts new commands begins from a clean
  // state.
  Reply reply = std::exchange(reply_, {});
  replyLines_ = 0;
  Log(kInp + line.substr(0, 3) + " " + Printable(text));
  OnReply(reply);
  return socket.Valid() && phase_ != Phase::kClosed;
}

// ------------------------------------------------------------------ replies

void OutboundConnection::OnReply(const Reply& reply) {
  if (awaiting_.empty()) {
    std::string problem = kOutOfProtocol + std::to_string(reply.code) + " from " + Peer();
    Log(problem);
    return SessionFailed(problem, true);
  }
  // Replies answer commands in the order sent, so the front of awaiting_ is the command this reply
  // answers.
  Awaited awaited = awaiting_.front();
  awaiting_.pop_front();
  // The next awaited reply's timer starts now; the end of data alone is not capped by the session.
  if (!awaiting_.empty()) SetDeadline(TimeoutFor(awaiting_.front()), awaiting_.front() != Awaited::kDot);
  // The replies to the rest of a pipelined transaction that has already
  // failed tell nothing more.
  if (failed_ && IsTransaction(awaited)) {
    // A 354 here means DATA was taken after the transaction had failed, and no body follows, so
    // the session cannot go on.
    if (reply.code == 354) return SessionFailed(kOutOfProtocol + std::string("354 after a refusal from ") + Peer(), false);
    if (std::none_of(awaiting_.begin(), awaiting_.end(), IsTransaction)) TransactionOver();
    return;
  }
  // A reply to the end of data before all of it went out: a refusal is
  // taken, but the session cannot go on (the rest of the body would follow
  // as commands); an acceptance cannot be taken at all.
  bool early = awaited == Awaited::kDot && (bodyFile_ || !sendQueue.Empty());
  Act act = ReplyAction(awaited, reply.code);
  if (early && act == Act::kDelivered) act = Act::kOutOfProtocol;
  if (early && (act == Act::kDelay || act == Act::kReturn)) {
    Refused(reply, act == Act::kReturn);
    return SessionFailed(reply.text, false);
  }
  switch (act) {
    case Act::kHello: return SayHello();
    case Act::kHelloAccepted: return HelloAccepted();
    case Act::kHelloFallback: return HelloFallback(reply.code);
    case Act::kHeloAtOnce:
      // A first 502 brings HELO at once; fallbacks_ is shared with HelloFallback, so a 502 after
      // any earlier fallback ends the session.
      if (++fallbacks_ == 1) {
        Send("HELO " + context_.hostName, Awaited::kHelo, "HELO " + context_.hostName);
        return Flush();
      }
      lastProblem_ = Peer() + " refused EHLO and HELO: " + reply.text;
      return SessionFailed(lastProblem_, true, "Quit");
    case Act::kStartTls: return StartTls();
    case Act::kPlainText:
      // The address is remembered as plain-only, so HelloAccepted does not ask it for STARTTLS
      // again; with a login the session fails instead.
      plainOnly_.push_back(address_);
      if (login_) return SessionFailed(kNoTlsForLogin + reply.text, true);
      return HelloAccepted();
    case Act::kLoginStep: return LoginStep();
    case Act::kLoggedIn:
      loggedIn_ = true;
      return BeginTransaction();
    case Act::kLoginRefused:
      Log(kLoginRefused);
      // The entry is delayed and ended here rather than taken to the next address.
      if (entry_) {
        DelayQueueEntry(core::QueueDir() + entry_->name, "The relay host refused the login: " + reply.text);
        EndEntry(Outcome::kDelayed, reply.text);
      }
      return SessionFailed(reply.text, true);
    case Act::kTransaction:
      // With pipelining, Carry already began the transaction, so begun_ is set and this reply
      // needs nothing more.
      if (!begun_ && entry_) BeginTransaction();
      return;
    case Act::kMailTaken:
      // Without pipelining RCPT waits for the MAIL reply; with it RCPT already went out.
      if (!extensions_.pipelining) SendRcpt();
      return Flush();
    case Act::kRcptTaken:
      if (!extensions_.pipelining) SendData();
      return Flush();
    case Act::kSendBody: return SendBody();
    case Act::kDelivered: return Delivered();
    case Act::kDelay: return Refused(reply, false);
    case Act::kReturn: return Refused(reply, true);
    case Act::kServiceClosing:
      // The session quits with QUIT, and AfterClose then takes the entry on to the next address.
      Log(kServiceNotAvailable);
      return SessionFailed(reply.text, true, "QUIT");
    case Act::kRefused:
      return SessionFailed(Peer() + " refused " + CommandName(awaited) + ": " + std::to_string(reply.code) + " " +
                               reply.text,
                           true);
    case Act::kOutOfProtocol: {
      std::string problem = kOutOfProtocol + std::to_string(reply.code) + kOutOfProtocolTo + CommandName(awaited) +
                            " from " + Peer();
      Log(problem);
      if (entry_ && begun_ && !failed_) {
        // Never taken as an answer: the transaction is over, and the entry
        // waits, so a server that misbehaves cannot make it go round.
        failed_ = true;
        DelayQueueEntry(core::QueueDir() + entry_->name, problem);
        EndEntry(Outcome::kDelayed, problem);
      }
      // QUIT is left out only when the stray reply came to DATA or the end of data.
      return SessionFailed(problem, awaited != Awaited::kData && awaited != Awaited::kDot);
    }
    case Act::kClosed:
      Close();
      return AfterClose();
  }
}

// Commands gather until the next Flush and go out as one write, so a
// pipelined group leaves in one segment.
void OutboundConnection::Send(const std::string& command, Awaited awaited, const std::string& logged) {
  commands_.append(command).append("\r\n");
  Log(logged.empty() ? kOut + command : logged);
  // Only the first awaited reply's timer runs; later ones start when OnReply pops the reply before
  // them.
  if (awaiting_.empty()) SetDeadline(TimeoutFor(awaited), awaited != Awaited::kDot);
  awaiting_.push_back(awaited);
}

void OutboundConnection::Flush() {
  if (!socket.Valid()) return;
  if (!commands_.empty()) core::QueueSendText(sendQueue, std::exchange(commands_, {}));
  size_t sent = core::FlushSendQueue(*this);
  if (sent > 0 && sendingBody_) lastProgress_ = platform::TickCount();
  AnnounceTls();
  // Once the queue has drained mid-body, the next piece is read.
  if (bodyFile_ && sendQueue.Empty() && sendingBody_) PumpBody();
}

void OutboundConnection::AnnounceTls() {
  // Logs once per session and ends the handshake phase; Flush and ReadReplies both call it because
  // the handshake can finish in a send or a receive.
  if (!socket.IsTls() || tlsLogged_ || !socket.TlsHandshakeDone()) return;
  tlsLogged_ = true;
  Log(kTlsStarted + Peer() + ": " + socket.TlsDescription());
  if (phase_ == Phase::kHandshake) phase_ = Phase::kTalking;
}

void OutboundConnection::SayHello() {
  localAddress_ = socket.LocalAddress().AddressText();
  Send("EHLO " + context_.hostName, Awaited::kEhlo);
  Flush();
}

void OutboundConnection::HelloFallback(int code) {
  // First refusal: HELO; second: EHLO with the local address literal; third: QUIT, sent as "QUIT"
  // after 500 and as "Quit" otherwise.
  ++fallbacks_;
  if (fallbacks_ == 1) Send("HELO " + context_.hostName, Awaited::kHelo);
  else if (fallbacks_ == 2) Send("EHLO [" + localAddress_ + "]", Awaited::kEhlo);
  else return SessionFailed(Peer() + " refused EHLO and HELO", true, code == 500 ? "QUIT" : "Quit");
  Flush();
}

void OutboundConnection::HelloAccepted() {
  // TLS is wanted by the setting or by a login. STARTTLS is sent only when the socket is still
  // plain, the server announced it, this address is not plain-only and a TLS context exists.
  bool wantTls = context_.startTls || login_;
  bool plainHere = std::find(plainOnly_.begin(), plainOnly_.end(), address_) != plainOnly_.end();
  if (wantTls && !socket.IsTls() && extensions_.startTls && !plainHere && context_.tls) {
    Send("STARTTLS", Awaited::kStartTls);
    return Flush();
  }
  if (login_ && !loggedIn_) {
    // A login never goes out on a plain connection; the session fails with QUIT instead.
    if (!socket.IsTls()) return SessionFailed(kNoTlsForLogin + Peer(), true);
    return Login();
  }
  BeginTransaction();
}

void OutboundConnection::StartTls() {
  // What followed the 220 in plain text is never taken as sent under TLS.
  input.Clear();
  // A failed start goes through FallBackToPlain, which closes and reconnects in plain text where
  // allowed.
  if (!context_.tls || !socket.StartTls(*context_.tls)) {
    Log(kTlsNotStarted + Peer() + kTlsFallback);
    return FallBackToPlain();
  }
  phase_ = Phase::kHandshake;
  extensions_ = {};
  // Goes out once the handshake is done (it runs inside the sends).
  Send("EHLO " + context_.hostName, Awaited::kEhlo);
  Flush();
}

void OutboundConnection::Login() {
  const std::string& user = context_.loginUser;
  const std::string& password = context_.loginPassword;
  // PLAIN is used when announced and also when neither mechanism was; it sends NUL, user, NUL,
  // password in Base64 in one command, at step 3 so a further 334 fails. LOGIN starts at step 1
  // and answers two 334 replies.
  if (extensions_.authPlain || !extensions_.authLogin) {
    loginStep_ = 3;
    std::string plain = std::string(1, '\0') + user + std::string(1, '\0') + password;
    Send("AUTH PLAIN " + core::EncodeBase64(plain), Awaited::kAuth, std::string(kOut) + "AUTH PLAIN" + kHidden);
  } else {
    loginStep_ = 1;
    Send("AUTH LOGIN", Awaited::kAuth);
  }
  Flush();
}

void OutboundConnection::LoginStep() {
  // Step 1 sends the user, step 2 the password; a 334 at step 3 asks for more than the login
  // holds.
  if (loginStep_ == 1) {
    loginStep_ = 2;
    Send(core::EncodeBase64(context_.loginUser), Awaited::kAuth, std::string(kOut) + kHidden);
  } else if (loginStep_ == 2) {
    loginStep_ = 3;
    Send(core::EncodeBase64(context_.loginPassword), Awaited::kAuth, std::string(kOut) + kHidden);
  } else {
    return SessionFailed("The relay host asked more of the login than it has", true);
  }
  Flush();
}

// ------------------------------------------------------------------ transaction

bool OutboundConnection::OpenBody() {
  // A missing body path or a file that will not open counts as failure; BeginTransaction then ends
  // the entry as gone.
  bodyFile_.reset();
  if (std::optional<std::string> body = BodyPathOf(entry_->name))
    bodyFile_ = platform::File::Open(*body, platform::File::kRead);
  if (!bodyFile_) {
    Log(kErrorLoadingMail + std::to_string(platform::LastSystemError()));
    return false;
  }
  bodySize_ = bodyFile_->Size();
  normalizer_ = core::WireNormalizer();
  bodyHead_.clear();
  std::vector<char> chunk(kBodyChunk);
  // The first piece is read and normalized now, into bodyHead_, which SendBody queues at the 354.
  long n = bodyFile_->ReadAt(chunk.data(), chunk.size(), 0);
  if (n < 0) {
    Log(kCouldNotLoad + std::string(std::strerror(platform::LastSystemError())));
    bodyFile_.reset();
    return false;
  }
  normalizer_.Feed(std::string_view(chunk.data(), static_cast<size_t>(n)), bodyHead_);
  bodyRead_ = n;
  eightBit_ = normalizer_.EightBit();
  // A larger body is looked through for 8-bit bytes before MAIL names it.
  for (int64_t at = bodyRead_; !eightBit_ && at < bodySize_;) {
    long got = bodyFile_->ReadAt(chunk.data(), chunk.size(), at);
    if (got <= 0) break;
    // The scan stops at the first 8-bit byte or the end, so a 7-bit body is read through once more
    // before MAIL.
    eightBit_ = std::any_of(chunk.data(), chunk.data() + got, [](char c) { return static_cast<unsigned char>(c) > 127; });
    at += got;
  }
  return true;
}

void OutboundConnection::BeginTransaction() {
  if (!entry_) return TransactionOver();
  if (!OpenBody()) {
    // The entry was removed meanwhile, or its body cannot be read.
    EndEntry(Outcome::kGone, kErrorLoadingMail);
    return TransactionOver();
  }
  // The size check runs only when the server announced a positive SIZE: a 12000000-byte body
  // against 10485760 is returned to its sender before MAIL, and the session stays for the next
  // entry.
  if (extensions_.size > 0 && bodySize_ > extensions_.size) {
    std::string error = kTooLarge + std::to_string(bodySize_) + kTooLargeLimit + std::to_string(extensions_.size) +
                        kTooLargeEnd + Peer();
    Log(error + kReturnSuffix);
    ReturnEntry(error);
    EndEntry(Outcome::kReturned, error);
    return TransactionOver();
  }
  // From here begun_ keeps a carried entry from being handed back untried if the session fails;
  // failed_ starts clear for this transaction.
  begun_ = true;
  failed_ = false;
  const QueueRecord& r = entry_->record;
  std::string mail = "MAIL FROM:<" + r.Source.Text() + ">";
  if (extensions_.sizeAnnounced) mail += " SIZE=" + std::to_string(bodySize_);
  // BODY=8BITMIME goes out only when the body has 8-bit bytes and the server announced it.
  if (eightBit_ && extensions_.eightBitMime) mail += " BODY=8BITMIME";
  Send(mail, Awaited::kMail);
  // With pipelining MAIL, RCPT and DATA leave in one write, and their replies are matched through
  // awaiting_ in that order.
  if (extensions_.pipelining) {
    SendRcpt();
    SendData();
  }
  Flush();
}

void OutboundConnection::SendRcpt() { Send("RCPT TO:<" + entry_->record.Destination.Text() + ">", Awaited::kRcpt); }

void OutboundConnection::SendData() { Send("DATA", Awaited::kData); }

void OutboundConnection::SendBody() {
  if (!bodyFile_) return SessionFailed(kCouldNotLoad + std::string("no body"), false);
  Log(kDataSent + std::to_string(bodySize_) + kDataSentEnd);
  core::QueueSendText(sendQueue, bodyHead_);
  bodyHead_.clear();
  // A body that fit in the first piece is finished here: the normalizer's last output joins the
  // queue and the file closes.
  if (bodyRead_ >= bodySize_) {
    std::string end;
    normalizer_.Finish(end);
    core::QueueSendText(sendQueue, end);
    bodyFile_.reset();
  }
  // The end-of-data reply is awaited before the body has gone out; Tick watches progress
  // meanwhile.
  awaiting_.push_back(Awaited::kDot);
  sendingBody_ = true;
  unacknowledged_ = -1;
  lastProgress_ = platform::TickCount();
  // While the body goes out Tick wakes every min(1000, block / 2, at least 1) ms: a 120000 ms
  // block timeout gives 1000, a 1 ms one gives 1.
  SetDeadline(std::min(kBodyLookMs, std::max<uint32_t>(context_.timeouts.block / 2, 1)), false);
  Flush();
}

// Reads the body a piece at a time, each piece when the one before has been
// taken by the socket, so memory stays bounded whatever its size.
void OutboundConnection::PumpBody() {
  std::vector<char> chunk(kBodyChunk);
  // Another piece is read only when the queue emptied, so at most one piece's output waits in
  // memory.
  while (bodyFile_ && sendQueue.Empty()) {
    long n = bodyFile_->ReadAt(chunk.data(), chunk.size(), bodyRead_);
    if (n < 0) {
      // Never a terminator after a cut body: the peer drops what it has.
      Log(kCouldNotLoad + std::string(std::strerror(platform::LastSystemError())));
      bodyFile_.reset();
      // The entry ends unanswered and the connection closes at once, without QUIT.
      if (entry_) {
        EndEntry(Outcome::kUnanswered, kCouldNotLoad);
      }
      Close();
      wants_ = Wants::kEnd;
      return;
    }
    std::string out;
    // A read of 0 is the end of the file: the normalizer's closing output goes out and the file
    // closes.
    if (n == 0) {
      normalizer_.Finish(out);
      bodyFile_.reset();
    } else {
      normalizer_.Feed(std::string_view(chunk.data(), static_cast<size_t>(n)), out);
      bodyRead_ += n;
    }
    core::QueueSendText(sendQueue, out);
    // Written at once; when the socket takes all of it the loop reads the next piece, otherwise
    // the next write event resumes through Flush.
    size_t sent = core::FlushSendQueue(*this);
    if (sent > 0) lastProgress_ = platform::TickCount();
  }
}

void OutboundConnection::TransactionOver() {
  begun_ = false;
  failed_ = false;
  bodyFile_.reset();
  sendingBody_ = false;
  if (entry_) {
    // Refused for now here, with other addresses left: the entry goes on
    // there (the session at this one ends).
    return SessionFailed(lastProblem_, true);
  }
  // With no entry the connection idles, waiting for Carry or Quit; betweenSince_ feeds BetweenMs.
  phase_ = Phase::kBetween;
  wants_ = Wants::kEntry;
  betweenSince_ = platform::TickCount();
}

// ------------------------------------------------------------------ outcomes

void OutboundConnection::Delivered() {
  sendingBody_ = false;
  // Only now is the entry removed: a crash before this line may deliver it
  // twice, never lose it.
  DeleteQueueEntry(core::QueueDir() + entry_->name);
  Route::Source from = entry_->route.From;
  // Only routes found by DNS, the cache or a static route renew the cache; manual, relayto and
  // relay-host routes do not. The key is the recipient's domain.
  if (from == Route::Source::kDns || from == Route::Source::kCache || from == Route::Source::kStatic)
    context_.cache->CacheAddress(core::DomainOf(entry_->record.Destination.Text()), address_);
  delivered_ = true;
  resetNeeded_ = false;
  EndEntry(Outcome::kDelivered, {});
  TransactionOver();
}

void OutboundConnection::ReturnEntry(const std::string& error) {
  std::string path = core::QueueDir() + entry_->name;
  SetQueueEntryLastError(path, error);
  ReturnToSender(path);
}

void OutboundConnection::Refused(const Reply& reply, bool permanent) {
  Log(RefusalLogText(reply.lastLine, reply.code, permanent));
  // failed_ makes the replies still due for this transaction be ignored, and resetNeeded_ makes
  // the next Carry send RSET.
  failed_ = true;
  resetNeeded_ = true;
  delivered_ = false;
  sendingBody_ = false;
  bodyFile_.reset();
  if (permanent) {
    ReturnEntry(reply.text);
    EndEntry(Outcome::kReturned, reply.text);
  } else {
    DelayQueueEntry(core::QueueDir() + entry_->name, reply.text);
    delayedHere_ = true;
    lastProblem_ = reply.text;
    // Other addresses of the destination are tried for it in this attempt;
    // with none left the session goes on with the next entry.
    bool more = std::any_of(candidates_.begin(), candidates_.end(), [&](const dns::Address4& a) {
      return !platform::IsZeroAddress(a) && std::find(tried_.begin(), tried_.end(), a) == tried_.end();
    });
    // With untried addresses left the entry stays held, and TransactionOver ends the session so
    // AfterClose tries the next one.
    if (!more) EndEntry(Outcome::kDelayed, reply.text);
  }
  // While pipelined replies are still due, OnReply ends the transaction after the last of them.
  if (std::none_of(awaiting_.begin(), awaiting_.end(), IsTransaction)) TransactionOver();
}

void OutboundConnection::EndEntry(Outcome outcome, const std::string& reason) {
  // Without an entry nothing happens, so an entry ends at most once.
  if (!entry_) return;
  ended_.push_back({std::move(*entry_), outcome, reason});
  entry_.reset();
  begun_ = false;
  delayedHere_ = false;
  reused_ = false;
  // tried_ is cleared so the next entry may use every address again.
  tried_.clear();
  bodyFile_.reset();
}

// The session cannot go on: QUIT when a command may still be sent, then
// the entry, if one is under way, goes on at the next address.
void OutboundConnection::SessionFailed(const std::string& reason, bool quit, const char* quitWord) {
  // An empty reason keeps the problem already recorded, as Quit relies on.
  if (!reason.empty()) lastProblem_ = reason;
  sendingBody_ = false;
  bodyFile_.reset();
  // QUIT goes out only when asked, with the socket open, past the connect and not already
  // quitting; pending replies and unsent output are dropped so QUIT is the one reply awaited.
  if (quit && socket.Valid() && phase_ != Phase::kConnecting && phase_ != Phase::kQuitting) {
    awaiting_.clear();
    commands_.clear();
    core::FreeSendQueue(sendQueue);
    phase_ = Phase::kQuitting;
    wants_ = Wants::kNothing;
    Send(quitWord, Awaited::kQuit);
    Flush();
    return;
  }
  Close();
  AfterClose();
}

void OutboundConnection::AfterClose() {
  if (!entry_) {
    wants_ = Wants::kEnd;
    return;
  }
  if (reused_ && !begun_ && !delayedHere_) {
    // Handed over for this session, never begun: the walk takes it back.
    EndEntry(Outcome::kUntried, lastProblem_);
    wants_ = Wants::kEnd;
    return;
  }
  NextAddress();
}

void OutboundConnection::NextAddress() {
  Close();
  Connect();
}

void OutboundConnection::FallBackToPlain() {
  std::string error = socket.TlsError();
  Log(kTlsFailed + Peer() + ": " + (error.empty() ? "connection closed" : error) + kTlsFallback);
  // The address is remembered as plain-only so the reconnect does not ask for STARTTLS there
  // again.
  plainOnly_.push_back(address_);
  lastProblem_ = kTlsFailed + Peer() + ": " + error;
  Close();
  if (!entry_) {
    wants_ = Wants::kEnd;
    return;
  }
  // The same server again, in plain text; never with a login, nor where
  // TLS is the port's protocol.
  if (!login_ && !implicitTls_) tried_.erase(std::remove(tried_.begin(), tried_.end(), address_), tried_.end());
  // reused_ is cleared, so a later failure takes the entry to the next address instead of handing
  // it back untried.
  reused_ = false;
  Connect();
}

void OutboundConnection::Close() {
  if (socket.Valid()) socket.Close();
  core::FreeSendQueue(sendQueue);
  commands_.clear();
  input.Clear();
  awaiting_.clear();
  sendingBody_ = false;
  phase_ = Phase::kClosed;
}

void OutboundConnection::Carry(CarriedEntry entry) {
  entry_ = std::move(entry);
  // The current address counts as tried, so a failure in this session moves to the other
  // candidates of the first entry's route.
  tried_ = {address_};
  // reused_ hands the entry back untried if the session fails before its transaction begins.
  reused_ = true;
  begun_ = false;
  failed_ = false;
  delayedHere_ = false;
  wants_ = Wants::kNothing;
  phase_ = Phase::kTalking;
  Log(kNextMessage);
  // RSET follows a refused transaction, NOOP otherwise; its reply starts the transaction through
  // kTransaction.
  Send(resetNeeded_ ? "RSET" : "NOOP", resetNeeded_ ? Awaited::kRset : Awaited::kNoop);
  resetNeeded_ = false;
  // RSET and NOOP may lead a pipelined group (RFC 2920).
  if (extensions_.pipelining) return BeginTransaction();
  Flush();
}

void OutboundConnection::Quit() {
  wants_ = Wants::kNothing;
  // Leaving kBetween lets NextDueMs and Tick time the QUIT reply.
  phase_ = Phase::kTalking;
  SessionFailed({}, true, "QUIT");
}

// ------------------------------------------------------------------ time

void OutboundConnection::Tick(uint32_t now) {
  if (phase_ == Phase::kClosed || phase_ == Phase::kBetween) return;
  if (static_cast<int32_t>(now - deadline_) < 0) return;
  if (sendingBody_) {
    // Progress, not events, counts: the peer taking bytes (the socket's
    // unacknowledged bytes going down) keeps a large body going.
    long unacknowledged = socket.UnacknowledgedBytes();
    // A first measurement, or one below the last, counts as progress: 40000 unacknowledged bytes
    // falling to 25000 does; a negative value is no measurement.
    if (unacknowledged >= 0 && (unacknowledged_ < 0 || unacknowledged < unacknowledged_)) lastProgress_ = now;
    unacknowledged_ = unacknowledged;
    // All read, queued and acknowledged: now only the reply to the end of data is awaited, on the
    // dot timeout.
    if (!bodyFile_ && sendQueue.Empty() && unacknowledged == 0) {
      sendingBody_ = false;
      return SetDeadline(context_.timeouts.dot, false);
    }
    // Within the block timeout of the last progress, look again shortly.
    if (core::TickDistance(now, lastProgress_) <= context_.timeouts.block)
      return SetDeadline(std::min(kBodyLookMs, std::max<uint32_t>(context_.timeouts.block / 2, 1)), false);
    std::string problem = "The body made no progress at " + Peer() + " for " +
                          std::to_string(context_.timeouts.block / 1000) + " s";
    Log(std::string(kIdleExpired) + " (" + problem + ")");
    // No progress for longer than the block timeout ends the session without QUIT.
    return SessionFailed(problem, false);
  }
  if (phase_ == Phase::kConnecting) {
    lastProblem_ = kConnectTimedOut + Peer();
    Log(lastProblem_);
    return NextAddress();
  }
  if (phase_ == Phase::kQuitting) {
    // An unanswered QUIT just closes, and AfterClose decides what comes next.
    Close();
    return AfterClose();
  }
  std::string waitedFor = awaiting_.empty() ? "a reply" : CommandName(awaiting_.front());
  std::string problem = "No reply to " + waitedFor + " from " + Peer() + " in time";
  Log(std::string(kIdleExpired) + " (" + problem + ")");
  bool inData = !awaiting_.empty() && awaiting_.front() == Awaited::kDot;
  // No QUIT while the end of data is awaited; for any other command the session quits.
  SessionFailed(problem, !inData);
}

}  // namespace queue
