// The POP3 server: mail clients log in to one mailbox of the store and list,
// fetch and delete its messages.
#pragma once

#include "core/ServerThreads.h"

namespace pop3 {

extern const char* POP3Checkpoint;
extern core::ServerThreadSlot POP3ServerThread;

// Starts the POP3 thread (replacing the slot's earlier one), then pauses
// 500 ms. Called by the child at start-up and by the thread when it respawns.
void StartPOP3Server();

}  // namespace pop3
