#include "pop3/Pop3Server.h"

#include "platform/Clock.h"

namespace pop3 {

const char* POP3Checkpoint = "";
core::ServerThreadSlot POP3ServerThread;

void StartPOP3Server() {}

}  // namespace pop3
