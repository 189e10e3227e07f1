// The form of one POST, and the current domain and mailbox that GET paths
// choose: one object per server thread, its fields kept from one request to
// the next until a later request overwrites them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace webadmin {

class TPostData {
 public:
  // Takes the request (header block, blank line, body) and sets every field
  // from the form body; a field the form does not carry becomes empty.
  void Parse(std::string_view request);
  // The decoded value of the form field of that name (matched without
  // regard to case, first occurrence); empty when there is none.
  std::string FormValue(std::string_view name) const;
  // The Content-Length of the request last parsed (also spelled
  // Content_Length or ContentLength); 0 when absent or not a number.
  int64_t ContentLength() const { return contentLength_; }
  const std::string& Body() const { return body_; }

  std::string Action, AliasList, CopyTo, DomainName, MailBoxName, MailBoxPassword, QFileName,
      QSource, QDestination, QNextRetry, QLastError, QWarning, RelayTo, ResolveTo,
      WebMasterAccount;

 private:
  std::string body_;
  int64_t contentLength_ = 0;
};

// The header block of a request, up to its blank line (without it).
std::string_view HeaderBlock(std::string_view request);
// The value of a header line (name matched without regard to case, blanks
// around the value removed); empty when there is none.
std::string HeaderValue(std::string_view headerBlock, std::string_view name);
// The Content-Length of a header block, with the two other spellings.
int64_t ParseContentLength(std::string_view headerBlock);

}  // namespace webadmin
