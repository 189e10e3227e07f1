// The POP3 server: mail clients log in to one mailbox of the store and list,
// fetch and delete its messages. One thread runs the shared listening-server
// loop with the POP3 handler; the command processor works on one connection
// record at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/MailStore.h"
#include "pop3/MessageTop.h"
#include "core/ServerThreads.h"
#include "core/ServerLoop.h"

namespace pop3 {

enum Pop3State : uint8_t { kAuthorisation = 1, kTransaction = 2, kQuitting = 4 };

// The message numbers one command touched in a session, logged at QUIT as
// runs of adjacent numbers ("1 - 3"), one line per run.
class MessageRuns {
 public:
  void Add(int32_t number) { numbers_.insert(number); }
  bool Empty() const { return numbers_.empty(); }
  std::vector<std::pair<int32_t, int32_t>> Runs() const;

 private:
  std::set<int32_t> numbers_;
};

// The mailbox of a logged-in connection; the store keeps it locked against
// other logins while it is open. Only QUIT keeps the deletions: a session
// that ends any other way (client gone, idle limit, thread end) unmarks them
// first, so a message is never lost to a half-finished session.
class SessionMailBox {
 public:
  SessionMailBox() = default;
  SessionMailBox(const SessionMailBox&) = delete;
  SessionMailBox& operator=(const SessionMailBox&) = delete;
  ~SessionMailBox() { Abandon(); }

  bool Open() const { return handle_.Valid(); }
  int32_t Get() const { return handle_.Get(); }
  void Attach(core::MailBoxHandle handle) { handle_ = std::move(handle); }
  void CloseKeepingDeletions() { handle_.Reset(); }
  void Abandon() {
    if (handle_.Valid()) RSet(handle_.Get());
    handle_.Reset();
  }

 private:
  core::MailBoxHandle handle_;
};

// A message on its way out (RETR, or TOP's cut of it): the store's wire
// form is read a piece at a time as the send queue drains, so a message is
// never held whole.
struct Retrieval {
  int32_t number = 0;
  int64_t offset = 0;             // in the message's wire form
  std::optional<MessageTop> top;  // TOP: where the cut ends
};

struct Pop3Connection : core::ConnectionBase {
  uint8_t state = kAuthorisation;
  int socketNumber = -1;  // shown in the log prefix, kept after the close
  std::string userName;
  std::string password;
  SessionMailBox mailbox;
  MessageRuns deleRuns, retrRuns, uidlRuns, topRuns;
  std::map<int32_t, int64_t> marked;  // DELE'd message numbers and their sizes
  std::optional<Retrieval> retrieval;
  bool closed = false;
  int32_t unsupportedCount = 0;
  int32_t failedLogins = 0;  // the session ends at kMaxFailedLogins

  // No command runs while a reply is under way (a login waiting for its
  // answer is one: Defer).
  bool Busy() const { return !sendQueue.Empty() || retrieval || deferred; }
};

inline constexpr size_t kMaxUserName = 255;
inline constexpr size_t kMaxPassword = 255;
// Failed logins (a wrong password, a refusal) that end a session.
inline constexpr int32_t kMaxFailedLogins = 3;
// The longest command line taken, without its CR LF; more input held
// without a line end than a line of this length needs ends the connection.
inline constexpr size_t kMaxLineLength = 65536;
// Client text logged before login (user names, unsupported commands) is cut
// to this many characters.
inline constexpr size_t kMaxLoggedArgument = 512;

extern core::Checkpoint POP3Checkpoint;
extern core::ServerThreadSlot POP3ServerThread;

// "yyyy-mm-dd hh:mm:ss POP3-<socket> [<peer>] ".
std::string POP3LogPrefix(const Pop3Connection& c);

// Runs the command lines held in the connection's input, while no reply is
// pending.
void ProcessPop3Input(Pop3Connection& c);

// One complete line: the lower-cased command word and the rest of the line.
// Replies are queued and flushed; after QUIT the connection is disconnected.
void ProcessPOP3Command(Pop3Connection& c, const std::string& command, const std::string& argument);

// The send queue has room for more of a retrieval.
bool RetrievalHasRoom(const Pop3Connection& c);

// Sends the next pieces of a retrieval under way, as far as the send queue
// has room; the end of the message ends the retrieval.
void ContinueRetrieval(Pop3Connection& c);

// Closes the socket and the mailbox (unmarking deletions) and marks the
// record for removal from the connection list.
void Disconnect(Pop3Connection& c);

// Starts the POP3 thread (replacing the slot's earlier one), then pauses
// 500 ms. Called by the child at start-up and by the thread when it respawns.
void StartPOP3Server();

}  // namespace pop3
