// The SMTP receiving server: its connection record, the state of its thread,
// the command processor and the thread that runs them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ServerLoop.h"
#include "core/ServerThreads.h"
#include "platform/Files.h"
#include "smtp/DeliveryPool.h"
#include "smtp/MailAuthChecks.h"

namespace smtp {

enum ConnectionState : uint8_t { csConnected = 5, csReady = 6, csData = 7, csClosing = 8 };
// Where an AUTH exchange stands: the next line is the client's response.
enum class AuthStep : uint8_t { kNone, kPlainResponse, kLoginUser, kLoginPassword };

struct TConnectionRecord : core::ConnectionBase {
  uint64_t id = 0;          // unique within the thread
  uint8_t state = csConnected;
  bool delivering = false;  // a message is being stored; input waits
  std::string heloName;
  bool extended = false;    // the last greeting was EHLO
  bool mailGiven = false;   // a MAIL was accepted: the transaction is open
  std::vector<RecipientNode> recipients;
  int32_t errorCount = 0;
  std::string sender;
  bool nullSender = false;  // MAIL FROM:<> was given: a delivery notice
  std::optional<platform::TempFile> tempFile;  // the message being received
  std::string dataTail;                        // last bytes received in DATA
  bool dataTooBig = false;                     // the inbound limit was reached
  bool dataWriteFailed = false;
  float spamScore = 0;                         // of the message under way
  // Login (AUTH, only under TLS).
  AuthStep authStep = AuthStep::kNone;
  std::string loginName;                 // AUTH LOGIN: the name, until the password
  std::string authUser;                  // the mailbox logged in; "" = none
  std::vector<std::string> authSenders;  // the addresses it may send as, lower case
  int32_t authFailures = 0;
  MailAuthSession mailAuth;  // block lists and the check of the message under way
};

inline constexpr size_t kMaxHeloName = 100;
inline constexpr size_t kMaxSender = 200;
inline constexpr size_t kMessageBufferSize = 0xFFFFF;

// How accepted messages are stored: on the thread's delivery threads, so the
// SMTP thread goes on serving while the disk works, or at once on the
// calling thread (unit tests drive the command processor that way).
enum class DeliveryMode { kThreads, kInline };

// Everything the SMTP thread owns besides its connections. One per thread;
// it goes away with the thread, before any fresh thread starts.
class SmtpThread {
 public:
  explicit SmtpThread(DeliveryMode mode);
  SmtpThread(const SmtpThread&) = delete;
  SmtpThread& operator=(const SmtpThread&) = delete;

  DeliveryMode Mode() const { return mode_; }
  uint64_t NextConnectionId() { return ++lastConnectionId_; }

  // The buffer a message is read into for scoring.
  std::vector<uint8_t>& MessageBuffer() { return messageBuffer_; }

  // Message files are kept for the next message once emptied: creating and
  // removing a file for every message costs the file system more than
  // storing the message itself.
  std::optional<platform::TempFile> TakeTempFile();
  void ReturnTempFile(std::optional<platform::TempFile>& file);

  // Hands an accepted message to the delivery threads (or delivers it at
  // once inline); FinishDelivery then replies.
  void Deliver(TConnectionRecord& c, std::unique_ptr<DeliveryJob> job);
  std::vector<std::unique_ptr<DeliveryJob>> TakeFinished();
  platform::Event* FinishedEvent();

  // Mail authentication on the thread's loop: set up when the settings ask
  // for checks or block lists (a thread without a loop has none).
  void AttachMailAuth(platform::SocketEvents& events);
  MailAuthService* MailAuth() { return mailAuth_.get(); }

 private:
  DeliveryMode mode_;
  uint64_t lastConnectionId_ = 0;
  std::vector<uint8_t> messageBuffer_;
  std::vector<platform::TempFile> spareTempFiles_;
  std::optional<DeliveryPool> pool_;
  std::unique_ptr<MailAuthService> mailAuth_;
};

extern core::Checkpoint SMTPCheckpoint;
extern core::ServerThreadSlot SMTPServerThread;

std::string SMTPLogPrefix(const TConnectionRecord& c);
std::string SMTPLogPrefix(const std::string& peerIPText);

// Takes what it can from the connection's held input: command lines, or
// message data once DATA was accepted.
void ProcessSmtpInput(SmtpThread& thread, TConnectionRecord& c);

// One complete command line: the lower-cased word and the rest of the line.
// Message data goes to ProcessMessageData instead.
void ProcessSMTPCommand(SmtpThread& thread, TConnectionRecord& c, const std::string& command,
                        const std::string& argument);

std::string ExtractAddress(std::string_view argument);
// MAIL FROM:<> (blanks allowed before the brackets): the null reverse-path.
bool IsNullReversePath(std::string_view argument);
// Links in the recipient list: entries less one, 0 when empty.
size_t RecipientCount(const TConnectionRecord& c);

// What RCPT knows about one recipient, and what it decides.
struct RecipientFacts {
  bool senderLocal = false;     // the sender's domain is hosted
  bool recipientLocal = false;  // the recipient's domain is hosted
  bool authorised = false;      // the client may send for this sender
  bool relayDomain = false;     // the recipient's domain has a RelayTo
  bool mailboxFound = false;    // the store knows the address
  bool starAddress = false;     // "*@domain": every mailbox of the sender's domain
  bool mailToAll = false;       // the setting that allows it
};
enum class RecipientDecision {
  kLocal,          // 250, delivered to the store
  kRelay,          // 250 ... [Relay], queued for the domain's relay
  kRemote,         // 250, queued
  kNoRelay,        // 550, a hosted sender from a client that is not authorised
  kNoUser,         // 550, no such mailbox (or "*" not allowed)
  kForeign,        // 501, a foreign recipient for a client that may not relay
};
RecipientDecision DecideRecipient(const RecipientFacts& facts);

// Queues one reply line (CR LF added) and logs it as "Out: ". The command
// that replies flushes once at its end, so the lines of a multi-line reply
// leave in one write (one TLS record).
void Reply(TConnectionRecord& c, const std::string& text);
void CloseConnection(TConnectionRecord& c);
void FreeConnection(SmtpThread& thread, TConnectionRecord& c);

// Message acceptance: the DATA command's start and the data chunks.
void StartMessageData(SmtpThread& thread, TConnectionRecord& c);
void ProcessMessageData(SmtpThread& thread, TConnectionRecord& c, std::string_view chunk);
// The message whose data has ended goes on to be scored and stored;
// authResults is put in front of it (Authentication-Results, or "").
void AcceptMessage(SmtpThread& thread, TConnectionRecord& c, const std::string& lastBytes, std::string authResults);
// The message whose data has ended is refused with this reply.
void RefuseMessage(SmtpThread& thread, TConnectionRecord& c, const std::string& reply);
// The client may relay: logged in, or authorised by the store for this
// sender and address.
bool ClientAuthorised(const TConnectionRecord& c);
// Stores one accepted message (on a delivery thread) and sets its reply.
void DeliverJob(DeliveryJob& job);
// Sends the delivery's reply and lets the connection go on.
void FinishDelivery(SmtpThread& thread, TConnectionRecord& c, DeliveryJob& job);

// TLS and login (smtp/Auth.cpp). Offered only with a certificate.
bool TlsOffered();
// The EHLO lines after the greeting line (which the caller sends as "250-").
void ReplyEhloExtensions(TConnectionRecord& c);
void CommandStartTls(SmtpThread& thread, TConnectionRecord& c, const std::string& word, const std::string& argument);
void CommandAuth(SmtpThread& thread, TConnectionRecord& c, const std::string& word, const std::string& argument);
// One line of an AUTH exchange (as sent, not lower-cased).
void ProcessAuthResponse(TConnectionRecord& c, const std::string& line);
void CountLoginFailure(TConnectionRecord& c);
// The protocol named in the Received line for this session (RFC 3848).
std::string SessionProtocol(const TConnectionRecord& c);
// After a login, MAIL FROM must name the mailbox or one of its aliases;
// false (and the refusal sent) otherwise.
bool SenderAllowed(TConnectionRecord& c, const std::string& address);
// A bare mailbox name completed with the default domain.
std::string FullAddress(const std::string& address);

void StartSMTPServer();

}  // namespace smtp
