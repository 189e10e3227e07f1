// The web administration server: a small HTTP server on the shared
// listening-server loop that serves the administration pages (templates
// under HTML/), the day logs and the message view of a queued entry to
// white-listed peers (and, once an administrator password is set, to a
// logged-in browser), and runs the actions their forms post.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ServerLoop.h"
#include "core/ServerThreads.h"
#include "webadmin/AdminLogin.h"
#include "webadmin/PostData.h"

namespace webadmin {

// Requests are read into a byte buffer bounded by kMaxRequestBytes (the
// variant's input bound), not taken as lines.
struct WebAdminConnection : core::BasicConnection<core::ByteInput> {
  int socketNumber = 0;  // shown in the log prefix
  // The answer to a wrong password, sent when its delay has passed; the
  // connection reads nothing meanwhile.
  std::string heldAnswer;
  SteadyTime answerAt{};
  bool closeWhenSent = false;  // the end of the stream follows the answers queued
  bool refused = false;        // closed for sending: input is dropped until the peer closes
};

// The thread's state beyond its connections: the form and the current
// domain and mailbox (kept across requests and connections), the last path
// logged, and the administrator's sessions.
struct WebAdminSession {
  TPostData postData;
  std::string lastRequestPath;
  AdminSessions logins;
};

// Held bytes beyond which a connection is answered 413 and closed.
inline constexpr size_t kMaxRequestBytes = 1024 * 1024;

// "yyyy-mm-dd hh:mm:ss WebAdmin-<socket> [<peer>] "; socket 0 and an empty
// peer without a connection.
std::string WebAdminLogPrefix(const WebAdminConnection* c = nullptr);

// Handles the complete requests at the start of buffer and removes them;
// what is left is an incomplete request. Answers are queued on c.
void HandleRequest(WebAdminConnection& c, std::string& buffer, WebAdminSession& session);

extern core::Checkpoint WebAdminCheckpoint;
extern core::ServerThreadSlot WebAdminServerThread;

// Starts the web administration thread (replacing the slot's earlier one).
void StartWebAdminServer();

}  // namespace webadmin
