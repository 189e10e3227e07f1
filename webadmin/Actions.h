// The administrative actions that the pages' forms post: named by the form
// field "Action", each changes the store or the queue, picks its answer page
// and writes its log line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "webadmin/PostData.h"

namespace webadmin {

struct ActionRequest {
  const TPostData& form;
  std::string_view rawRequest;  // header block, blank line and body as received
  std::string logPrefix;
  int32_t& lastMailBoxError;
  std::function<void(const std::string&)> servePage;  // a page file under HTML/
};

// Runs the action of that (lower-case) name; an unknown name does nothing.
void RunActions(const std::string& action, ActionRequest& request);

// "yy/mm/dd hh:mm:ss" (also without seconds or time, or with a four-digit
// year, "-" for "/" and "T" for the blank) as a local date-time.
bool ParseDateTime(std::string_view text, double& days);

}  // namespace webadmin
