// The queue thread's SMTP client. One OutboundConnection carries one
// delivery: the entry it was started for, through that entry's candidate
// addresses one connection after another, and, while its session is
// healthy, further due entries of the same destination that the walk hands
// it. Everything about that delivery (the entry, its candidates, the
// addresses tried, the delivered state, the peer's extensions, the
// deadline) belongs to the connection; the queue thread only services it and
// acts on what it asks for (a next entry, or nothing more) and on the
// entries it has finished with.
//
// The connection is a core::ConnectionBase like the servers' connections:
// the same bounded line reader takes the peer's replies (a line longer than
// the bound ends the session), the same send queue holds what goes out,
// and TLS runs inside the same socket (STARTTLS, or from the first byte).
//
// What each reply does is one table (ReplyAction, in SmtpClient.cpp), by
// the command the reply answers and the reply's code or class. Every wait
// for the peer has its deadline (RFC 5321 4.5.3.2); while the body goes out
// the deadline moves on as long as the peer takes bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/ServerLoop.h"
#include "core/WireForm.h"
#include "dns/MXAddressList.h"
#include "platform/Files.h"
#include "platform/Socket.h"
#include "queue/QueueFiles.h"
#include "queue/Routing.h"

namespace queue {

// How long the client waits for the peer, in milliseconds.
struct ClientTimeouts {
  uint32_t connect = 30 * 1000;
  uint32_t greeting = 5 * 60 * 1000;
  uint32_t hello = 5 * 60 * 1000;      // EHLO, HELO, STARTTLS and its handshake, AUTH
  uint32_t mail = 5 * 60 * 1000;
  uint32_t rcpt = 5 * 60 * 1000;
  uint32_t data = 2 * 60 * 1000;
  uint32_t block = 3 * 60 * 1000;      // the peer takes no byte of the body
  uint32_t dot = 10 * 60 * 1000;       // the reply to the final "."
  uint32_t reset = 5 * 60 * 1000;      // NOOP and RSET between entries
  uint32_t quit = 10 * 1000;
  // A session takes no new entry after this long, and a wait for a reply
  // (but for the final ".", and the body while it moves) ends with it.
  uint32_t session = 30 * 60 * 1000;
};
// Names the environment variable through which tests shorten every one of
// the timeouts to at most this many milliseconds; it can never lengthen
// them.
inline constexpr char kClientTimeoutEnvironment[] = "KEST_OUTBOUND_TIMEOUT_MS";
ClientTimeouts ClientTimeoutsFromEnvironment();

// The longest reply line taken (without CR LF); a longer one ends the session.
inline constexpr size_t kMaxReplyLine = 2048;
// Text of a reply kept for the log and LastError.
inline constexpr size_t kMaxReplyText = 1024;

// What the connections of one queue thread share.
struct ClientContext {
  platform::SocketEvents* events = nullptr;
  TCachedAddressList* cache = nullptr;
  ClientTimeouts timeouts;
  std::string hostName;  // in EHLO and HELO
  bool startTls = false;  // outboundstarttls: STARTTLS when offered
  const platform::TlsContext* tls = nullptr;
  std::string loginUser;      // relayhostauth, for routes with Login
  std::string loginPassword;
};

// One entry as a connection carries it.
struct CarriedEntry {
  std::string name;     // the index file's name in the queue directory
  QueueRecord record;   // as read when the attempt started
  double dueAt = 0;     // NextRetry before the attempt moved it
  double startedAt = 0;
  Route route;
};

// How the connection finished with an entry. The entry's files are already
// as the outcome says (removed, returned, delayed); the queue thread only
// keeps its view and bookkeeping.
enum class Outcome : uint8_t {
  kDelivered,   // accepted by the peer; removed
  kReturned,    // refused for good; returned to its sender, removed
  kDelayed,     // refused for now; DelayQueueEntry done
  kUnanswered,  // no verdict: no address took it (reason: why)
  kUntried,     // handed over for reuse but never begun: the walk takes it back
  kGone,        // its files vanished meanwhile
};
struct EntryEnd {
  CarriedEntry entry;
  Outcome outcome;
  std::string reason;
};

// The commands whose replies the client waits for, in the order sent.
enum class Awaited : uint8_t {
  kGreeting, kEhlo, kHelo, kStartTls, kAuth, kNoop, kRset, kMail, kRcpt, kData, kDot, kQuit
};

class OutboundConnection : public core::ConnectionBase {
 public:
  OutboundConnection(ClientContext& context, CarriedEntry entry);
  ~OutboundConnection();

  const std::string& Destination() const { return destination_; }
  // Connects to the entry's first candidate.
  void Start();
  // The socket events found for it, and the deadline (now: a tick count).
  void Service(uint32_t found);
  void Tick(uint32_t now);
  // Milliseconds until Tick has something to do.
  uint32_t NextDueMs(uint32_t now) const;

  // What it asks for after Service or Tick.
  enum class Wants : uint8_t {
    kNothing,  // busy, or waiting for the peer
    kEntry,    // a healthy session between entries: Carry one, or Quit
    kEnd,      // over: the loop removes it
  };
  Wants Wanted() const { return wants_; }
  // The next due entry of its destination: RSET (or NOOP after a delivery)
  // and the transaction.
  void Carry(CarriedEntry entry);
  void Quit();
  // The entries it has finished with since the last call.
  std::vector<EntryEnd> TakeEnded();
  // Whether the session may still take an entry (not past its time).
  bool Reusable(uint32_t now) const;
  // How long it has been between entries (0 while busy).
  uint32_t BetweenMs(uint32_t now) const;

 private:
  struct Reply {
    int code = 0;
    std::string lastLine;  // the last line's text after its code
    std::string text;      // every line's text, joined with blanks (cut)
  };
  struct Extensions {
    bool startTls = false;
    bool pipelining = false;
    bool eightBitMime = false;
    bool authPlain = false;
    bool authLogin = false;
    bool sizeAnnounced = false;
    int64_t size = 0;  // SIZE limit; 0: none
  };
  enum class Phase : uint8_t { kConnecting, kHandshake, kTalking, kBetween, kQuitting, kClosed };

  // The conversation.
  void Connect();
  void Connected();
  void ReadReplies();
  bool TakeReplyLine(const std::string& line);
  void OnReply(const Reply& reply);
  void Send(const std::string& command, Awaited awaited, const std::string& logged = {});
  void Flush();
  void SayHello();
  void HelloAccepted();
  void HelloFallback(int code);
  void StartTls();
  void Login();
  void LoginStep();
  void BeginTransaction();
  void SendRcpt();
  void SendData();
  bool OpenBody();
  void SendBody();
  void PumpBody();
  void TransactionOver();
  void AnnounceTls();

  // Outcomes.
  void Delivered();
  void Refused(const Reply& reply, bool permanent);
  void ReturnEntry(const std::string& error);
  void EndEntry(Outcome outcome, const std::string& reason);
  void SessionFailed(const std::string& reason, bool quit, const char* quitWord = "QUIT");
  void AfterClose();
  void NextAddress();
  void FallBackToPlain();
  void Close();

  void SetDeadline(uint32_t ms, bool cappedBySession = true);
  uint32_t TimeoutFor(Awaited awaited) const;
  bool BodyMoving();
  std::string Peer() const;

  ClientContext& context_;
  std::string destination_;
  std::vector<dns::Address4> candidates_;  // of the destination
  uint16_t port_ = 0;
  bool implicitTls_ = false;
  bool login_ = false;
  std::optional<CarriedEntry> entry_;
  std::vector<dns::Address4> tried_;       // by the current entry
  std::vector<dns::Address4> plainOnly_;   // where a handshake failed
  dns::Address4 address_{};
  Phase phase_ = Phase::kConnecting;
  Wants wants_ = Wants::kNothing;
  std::deque<Awaited> awaiting_;
  std::string commands_;       // sent at the next Flush
  Extensions extensions_;
  Reply reply_;                // being read
  bool replyOpen_ = false;
  size_t replyLines_ = 0;      // lines of it so far
  int fallbacks_ = 0;
  int loginStep_ = 0;
  bool loggedIn_ = false;
  std::string localAddress_;   // for "EHLO [address]"
  bool reused_ = false;        // the current entry was handed over after another
  bool begun_ = false;         // MAIL was sent for the current entry
  bool failed_ = false;        // the current transaction is over without delivery
  bool delayedHere_ = false;   // the current entry was delayed in this attempt
  bool resetNeeded_ = false;   // RSET before the next transaction
  bool delivered_ = false;     // the last entry was delivered (NOOP before the next)
  bool tlsLogged_ = false;
  std::string lastProblem_;    // why the last session ended, for an unanswered entry
  // The body.
  std::optional<platform::File> bodyFile_;
  int64_t bodySize_ = 0;
  int64_t bodyRead_ = 0;
  bool eightBit_ = false;
  bool sendingBody_ = false;   // from 354 until the peer has every byte
  uint32_t lastProgress_ = 0;  // when the peer last took body bytes
  core::WireNormalizer normalizer_;
  std::string bodyHead_;       // the normalised first piece, read before MAIL
  uint32_t sessionStart_ = 0;
  uint32_t betweenSince_ = 0;  // when the last transaction ended
  uint32_t deadline_ = 0;
  uint32_t deadlineSet_ = 0;
  bool sessionCapped_ = true;
  int64_t unacknowledged_ = -1;  // the socket's unsent bytes at the last look
  std::vector<EntryEnd> ended_;
};

}  // namespace queue
