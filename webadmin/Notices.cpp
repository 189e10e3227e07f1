// Until the queue thread's notice functions are linked here, the request is
// only logged: the entry keeps its edited last error and stays queued.
#include "webadmin/Notices.h"

#include "core/Log.h"
#include "queue/QueueFiles.h"

namespace webadmin {
namespace {

constexpr const char* kReturnNotWired = "Return to sender not available for ";
constexpr const char* kWarnNotWired = "Delay warning not available for ";

}  // namespace

void ReturnQueuedMessageToSender(const std::string& entryName) {
  core::WriteLog(queue::MailLogPrefix() + kReturnNotWired + entryName);
}

void WarnSenderOfDelay(const std::string& entryName, const std::string& warning) {
  core::WriteLog(queue::MailLogPrefix() + kWarnNotWired + entryName);
}

}  // namespace webadmin
