// The IMAP server: mail programs and phones keep their mail on the server,
// in folders of the store, shared with POP3. One thread runs the shared
// listening-server loop with the IMAP handler; commands work on one
// connection record at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/MailStore.h"
#include "core/ServerLoop.h"
#include "core/ServerThreads.h"
#include "imap/Parser.h"
#include "imap/View.h"
#include "platform/Files.h"

namespace imap {

enum class SessionState { kNotAuthenticated, kAuthenticated, kSelected, kLogout };

// A FETCH whose responses go out as the send queue drains: the next
// message's response is made only when there is room, and a large body is
// read a piece at a time, so a message is never held whole.
struct FetchJob {
  // Text to send, or bytes [start, end) of a message.
  struct Piece {
    std::string text;
    uint32_t uid = 0;
    int64_t start = 0;
    int64_t end = 0;
  };
  std::string tag;
  bool uid = false;
  std::vector<FetchItem> items;
  std::vector<size_t> indexes;  // the view's messages, in order
  size_t next = 0;
  std::deque<Piece> pending;
  bool failed = false;  // a message could not be read
};

// The line bound of the loop: a command line without its literals.
inline constexpr size_t kMaxLineLength = 65536;
// Three failed logins (wrong passwords, refusals) end the session.
inline constexpr int kMaxFailedLogins = 3;

struct ImapConnection : core::ConnectionBase {
  ImapConnection();

  int socketNumber = -1;  // shown in the log prefix, kept after the close
  SessionState state = SessionState::kNotAuthenticated;
  CommandFramer framer;
  std::optional<platform::TempFile> spool;  // APPEND's message as it arrives
  bool spoolFailed = false;
  core::MailBoxHandle mailbox;  // from OpenFolders, after login
  std::string user;
  int failedLogins = 0;
  std::optional<std::string> authenticateTag;  // AUTHENTICATE waits for the client's response
  std::optional<std::string> idleTag;          // IDLE runs until DONE
  std::optional<FolderView> view;              // the selected folder
  std::string selectedName;
  std::unique_ptr<FetchJob> fetch;
  uint32_t lastCommand = 0;  // tick count of the last complete command
  bool closed = false;

  // A reply is under way: no further command runs until it is out (a
  // login waiting for its answer is one: Defer).
  bool Busy() const;
};

extern core::Checkpoint IMAPCheckpoint;
extern core::ServerThreadSlot IMAPServerThread;

// "yyyy-mm-dd hh:mm:ss IMAP-<socket> [<peer>] ".
std::string IMAPLogPrefix(const ImapConnection& c);

// Runs the commands held in the connection's input while no reply is under
// way: frames lines and literals, answers continuations, and runs each
// complete command.
void ProcessImapInput(ImapConnection& c);

// Sends more of a FETCH under way, as far as the send queue has room; its
// end sends the tagged reply.
void ContinueFetch(ImapConnection& c);
bool FetchHasRoom(const ImapConnection& c);

// Tells a session in IDLE what changed in its folder.
void AnnounceChanges(ImapConnection& c);

// Closes the socket, the mailbox and the spool, and marks the record for
// removal.
void Disconnect(ImapConnection& c);

// Starts the IMAP thread (replacing the slot's earlier one) when a listen
// imap or imaps address is configured. Called by the child at start-up and
// by the thread when it respawns.
void StartIMAPServer();

}  // namespace imap
