// The two notices the queue sends a sender on the administrator's request:
// the message returned as undeliverable (the entry is then deleted), and a
// warning that delivery is delayed (the entry stays queued).
#pragma once

#include <string>

namespace webadmin {

void ReturnQueuedMessageToSender(const std::string& entryName);
void WarnSenderOfDelay(const std::string& entryName, const std::string& warning);

}  // namespace webadmin
