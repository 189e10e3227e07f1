// The administrative actions that the pages' forms post: named by the form
// field "Action", each checks what it was given, changes the store or the
// queue, picks its answer page, says what happened in the page's banner and
// writes its log line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "webadmin/PostData.h"
#include "webadmin/Templates.h"

namespace webadmin {

inline constexpr const char* kStatusOk = "200 OK";
inline constexpr const char* kStatusBadRequest = "400 Bad Request";
inline constexpr const char* kStatusNotFound = "404 Not Found";
inline constexpr const char* kStatusConflict = "409 Conflict";

struct ActionRequest {
  const TPostData& form;
  std::string logPrefix;
  Feedback& feedback;
  std::function<void(const std::string&)> servePage;   // a page file under HTML/
  std::function<void(const std::string&)> serveEntry;  // the page of a queue entry, by its name
  const char* status = kStatusOk;                      // of the answer
};

// Runs the action of that (lower-case) name; false when there is none.
bool RunActions(const std::string& action, ActionRequest& request);

// "yy/mm/dd hh:mm:ss" (also without seconds or time, or with a four-digit
// year, "-" for "/" and "T" for the blank) as a local date-time.
bool ParseDateTime(std::string_view text, double& days);

}  // namespace webadmin
